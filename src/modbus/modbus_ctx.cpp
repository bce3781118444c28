#include "modbus/modbus_ctx.hpp"

#include <algorithm>
#include <chrono>

#include "utils/list_text.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace vexa::modbus {

namespace {

using Registers = std::vector<std::uint16_t>;

std::string describe(const Request& request) {
  const std::string address = std::to_string(request.address);
  switch (request.function) {
    case FunctionCode::ReadInputRegisters:
      return "read_input_registers(address: " + address + ", count: " + std::to_string(request.count) + ")";
    case FunctionCode::ReadHoldingRegisters:
      return "read_holding_registers(address: " + address + ", count: " + std::to_string(request.count) + ")";
    case FunctionCode::WriteSingleRegister:
      return "write_single_register(address: " + address +
             ", value: " + std::to_string(request.values.empty() ? 0 : request.values.front()) + ")";
    case FunctionCode::WriteMultipleRegisters:
      return "write_multiple_registers(address: " + address + ", data: " + utils::list_text(request.values) + ")";
  }
  return {};
}

std::string retry_suffix(unsigned attempt) {
  return ", retry " + std::to_string(attempt) + "/" + std::to_string(kMaxAttempts);
}

// What an attempt that brought no registers met, as the records and errors tell it. The attempt's
// limit, or the port's own read time-out met first at a slow bit rate: the same event either way.
std::string failure_text(const ClientResult<Registers>& result) {
  if (!result) {
    if (result.error().kind == ClientErrorKind::Timeout) return " timeout";
    return " failed: " + result.error().debug();
  }
  return " failed with exception: " + exception_name(result->error());
}

// A request that is not asked again, awaited with no limit but the port's read time-out. Sent as
// Once, an exception reply or silence after the frame went out is taken as delivery, since the
// slave may be gone; a settling that gave up sent nothing, and that is a failure like any other.
// Sent as Answered, or as a read, nothing but its own valid reply is success.
asio::awaitable<Result<Registers>> send_once(ModbusCtx& ctx, const Request& request, Send send) {
  auto outcome = co_await ctx.client->request(request);
  if (outcome) ctx.client->forget_unanswered();  // a call answered on its only writing
  if (outcome && *outcome) co_return std::move(**outcome);
  if (send == Send::Once && !request.is_read()) {
    if (outcome) co_return Registers{};
    if (outcome.error().kind == ClientErrorKind::Timeout) {
      VEXA_LOG(log::Level::Warn, log_target::kModbusCtx,
               describe(request) + " got no answer within " + std::to_string(ctx.client->read_timeout().count()) +
                   " ms, taken as sent");
      co_return Registers{};
    }
    co_return fail(outcome.error().message);
  }
  co_return fail(describe(request) + failure_text(outcome) + ", sent once");
}

// A call that writes its request more than once may be answered more than once, and RTU replies
// carry no id: the reply that ended it may be an earlier attempt's, the reply to a later attempt
// still on its way. So such a call leaves the bus unsettled however it ends (a reply, a failure, a
// cancellation), and the latest it saw the hand answer tells how late the hand answers now: its
// reply or an answer a settling dropped, each counted from the earliest request still unanswered
// (an attempt of this call, or of a call before it that had no answer). The next settling hears
// the line out at least that long. What the settling at its start hears is the last call's last
// answer, as telling of the hand as its own. A call answered on its only writing had its own
// reply: nothing written before it is counted as unanswered any more.
struct RepeatedRequest {
  RtuClient& client;
  unsigned written = 0;
  bool answered = false;

  explicit RepeatedRequest(RtuClient& c) : client(c) {}
  ~RepeatedRequest() {
    const auto shown = client.take_shown_lateness();
    if (written > 1) {
      client.expect_stray_reply(shown);
    } else if (answered) {
      client.forget_unanswered();
    }
  }
};

// A request asked up to kMaxAttempts times, each attempt on a settled bus and within its own limit;
// only its own valid reply is success.
asio::awaitable<Result<Registers>> send_retried(ModbusCtx& ctx, const Request& request) {
  // The attempt's limit is a deadline the port folds into its own read time-out: racing the
  // request against a timer of its own would cost two coroutines and a cancelled timer per call.
  const auto limit = kAttemptTimeout + ctx.client->wire_time(request_size(request) + reply_size(request));
  RepeatedRequest repeated(*ctx.client);
  for (unsigned attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // A bus left unsettled by the last attempt (or the last operation) falls silent first, before
    // this attempt's clock starts: a late reply dying away is no part of the 50 ms.
    ClientResult<Registers> result;
    std::expected<void, ClientError> settled;
    if (!ctx.client->settled()) settled = co_await ctx.client->settle();
    if (!settled) {
      result = std::unexpected(std::move(settled.error()));
    } else {
      ++repeated.written;
      result = co_await ctx.client->request_within(
          request, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit));
    }
    if (result && *result) {
      repeated.answered = true;
      co_return std::move(**result);
    }
    VEXA_LOG(log::Level::Warn, log_target::kModbusCtx,
             describe(request) + failure_text(result) + retry_suffix(attempt));
  }
  co_return fail(describe(request) + " failed after " + std::to_string(kMaxAttempts) + " attempts");
}

asio::awaitable<Result<Registers>> run_request(ModbusCtx& ctx, const Request& request, Send send) {
  // Described only when a record is written: a call that succeeds at once, the usual case, would
  // otherwise build the text for nothing.
  VEXA_LOG(log::Level::Trace, log_target::kModbusCtx, describe(request));
  ctx.client->call_begins();

  if (ctx.client->slave() == kBroadcastSlave) {
    // Nobody answers a broadcast: retrying a read would only repeat the same silence.
    if (request.is_read()) {
      co_return fail(describe(request) + " refused: slave id 0 is the broadcast address and cannot be read");
    }
    auto sent = co_await ctx.client->request(request);
    if (!sent) co_return fail(sent.error().message);
    co_return Registers{};
  }
  if (send != Send::Retried) co_return co_await send_once(ctx, request, send);
  co_return co_await send_retried(ctx, request);
}

// Every selecting request: select `slave_id`, then run the request as `send` says.
asio::awaitable<Result<Registers>> run_for(ModbusCtx& ctx, std::uint8_t slave_id, const Request& request,
                                           Send send = Send::Retried) {
  select_slave(ctx, slave_id);
  co_return co_await run_request(ctx, request, send);
}

asio::awaitable<Result<void>> run_write(ModbusCtx& ctx, std::uint8_t slave_id, const Request& request, Send send) {
  auto result = co_await run_for(ctx, slave_id, request, send);
  if (!result) co_return std::unexpected(result.error());
  co_return Result<void>();
}

asio::awaitable<Result<std::uint16_t>> read_one(ModbusCtx& ctx, std::uint8_t slave_id, const Request& request) {
  auto registers = co_await run_for(ctx, slave_id, request);
  if (!registers) co_return std::unexpected(registers.error());
  if (registers->empty()) co_return fail(describe(request) + " returned no register");
  co_return registers->front();
}

}  // namespace

Result<ModbusCtx> open_modbus_ctx(const asio::any_io_executor& executor, std::string_view port_name,
                                  std::uint32_t baudrate, std::uint8_t slave_id) {
  std::string name(port_name);
  VEXA_LOG(log::Level::Info, log_target::kModbusCtx,
           "open serial port: " + name + ", baudrate: " + std::to_string(baudrate));
  serial::PortSettings settings;
  settings.baudrate = baudrate;
  settings.read_timeout = serial::kDefaultReadTimeout;
  auto port = serial::open_serial_port(executor, name, settings);
  if (!port) return std::unexpected(port.error());
  VEXA_LOG(log::Level::Info, log_target::kModbusCtx, "serial port opened: " + name);
  return make_modbus_ctx(std::move(name), std::move(*port), slave_id);
}

Result<ModbusCtx> open_modbus_ctx(std::string_view port_name, std::uint32_t baudrate, std::uint8_t slave_id) {
  return open_modbus_ctx(utils::bridge_runtime().executor(), port_name, baudrate, slave_id);
}

ModbusCtx make_modbus_ctx(std::string port_name, std::unique_ptr<serial::SerialPort> port, std::uint8_t slave_id) {
  ModbusCtx ctx;
  ctx.port_name = std::move(port_name);
  ctx.client = std::make_unique<RtuClient>(std::move(port), slave_id);
  ctx.slave_id = slave_id;
  return ctx;
}

void select_slave(ModbusCtx& ctx, std::uint8_t slave_id) {
  if (slave_id == ctx.slave_id) return;
  ctx.client->set_slave(slave_id);
  ctx.slave_id = slave_id;
}

asio::awaitable<Result<void>> write_single_register(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t address,
                                                    std::uint16_t value, Send send) {
  co_return co_await run_write(ctx, slave_id, Request::write_single(address, value), send);
}

asio::awaitable<Result<void>> write_multiple_registers(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t address,
                                                       std::vector<std::uint16_t> data, Send send) {
  co_return co_await run_write(ctx, slave_id, Request::write_multiple(address, std::move(data)), send);
}

asio::awaitable<Result<Registers>> ctx_read_input_registers(ModbusCtx& ctx, std::uint8_t slave_id,
                                                            std::uint16_t address, std::uint16_t count) {
  co_return co_await run_for(ctx, slave_id, Request::read_input(address, count));
}

asio::awaitable<Result<std::uint16_t>> ctx_read_input_register(ModbusCtx& ctx, std::uint8_t slave_id,
                                                               std::uint16_t address) {
  co_return co_await read_one(ctx, slave_id, Request::read_input(address, 1));
}

asio::awaitable<Result<std::string>> ctx_read_input_string(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t address,
                                                           std::uint16_t count) {
  auto registers = co_await run_for(ctx, slave_id, Request::read_input(address, count));
  if (!registers) co_return std::unexpected(registers.error());
  co_return registers_to_string(*registers);
}

asio::awaitable<Result<Registers>> ctx_read_holding_registers(ModbusCtx& ctx, std::uint8_t slave_id,
                                                              std::uint16_t address, std::uint16_t count, Send send) {
  co_return co_await run_for(ctx, slave_id, Request::read_holding(address, count), send);
}

asio::awaitable<Result<std::uint16_t>> ctx_read_holding_register(ModbusCtx& ctx, std::uint8_t slave_id,
                                                                 std::uint16_t address) {
  co_return co_await read_one(ctx, slave_id, Request::read_holding(address, 1));
}

asio::awaitable<Result<bool>> ctx_read_holding_bool(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t address) {
  auto value = co_await ctx_read_holding_register(ctx, slave_id, address);
  if (!value) co_return std::unexpected(value.error());
  co_return *value != 0;
}

asio::awaitable<Result<void>> close_modbus_ctx(ModbusCtx& ctx) {
  auto closed = ctx.client->disconnect();
  if (!closed) co_return fail(closed.error().message);
  co_return Result<void>();
}

std::string registers_to_string(std::span<const std::uint16_t> registers) {
  std::string text;
  text.reserve(registers.size() * 2);
  auto append_latin1 = [&text](std::uint8_t byte) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  };
  for (std::uint16_t reg : registers) {
    append_latin1(static_cast<std::uint8_t>(reg >> 8));
    append_latin1(static_cast<std::uint8_t>(reg & 0xFF));
  }
  // A NUL is one byte in UTF-8 and no multi-byte sequence ends in 0x00, so trimming bytes is safe.
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

}  // namespace vexa::modbus
