// Bus settings of the hand (baud rate, slave id), two of its on/off settings, its restart, and the
// closing of a client's connection.
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include <system_error>

#include "orvik/api.hpp"
#include "orvik/convert.hpp"
#include "orvik/firmware_type.hpp"
#include "orvik/moved_registers.hpp"
#include "orvik/operation.hpp"
#include "orvik/registers.hpp"
#include "utils/enum_table.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/resource_lines.hpp"
#include "utils/runtime.hpp"

namespace vexa::orvik {

namespace {

using modbus::ModbusCtx;
using V1 = RegisterAddressV1;

// Modbus gives 0 to broadcasts and keeps 248 to 255 reserved.
constexpr std::uint8_t kFirstSlaveId = 1;
constexpr std::uint8_t kLastSlaveId = 247;

// An unknown number in the low byte does not come back as an error value: enum_from_register
// breaks down. The high byte is dropped first, so 0x1203 is looked up as 3.
asio::awaitable<Result<Baudrate>> read_baudrate(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto code = co_await modbus::ctx_read_holding_register(ctx, slave_id, reg(V1::Baudrate));
  if (!code) co_return std::unexpected(code.error());
  co_return enum_from_register<Baudrate>(*code);
}

// The two registers are read one after the other under the caller's lock, and a failure of either
// read gives up the whole record, so no half-filled SerialPortCfg is returned.
asio::awaitable<Result<SerialPortCfg>> read_serialport_cfg(ModbusCtx& ctx, std::uint8_t slave_id) {
  VEXA_LOG(log::Level::Trace, log_target::kOrvikApi, "get_serial_port_cfg");
  auto code = co_await modbus::ctx_read_holding_register(ctx, slave_id, reg(V1::Baudrate));
  if (!code) co_return std::unexpected(code.error());
  auto id = co_await modbus::ctx_read_holding_register(ctx, slave_id, reg(V1::SlaveId));
  if (!id) co_return std::unexpected(id.error());
  co_return SerialPortCfg{low_byte(*id), enum_from_register<Baudrate>(*code)};
}

// `Address()` is read under the lock: the register moved in the second generation.
template <std::uint16_t (*Address)()>
asio::awaitable<Result<bool>> read_flag(ModbusCtx& ctx, std::uint8_t slave_id) {
  co_return co_await modbus::ctx_read_holding_bool(ctx, slave_id, Address());
}

asio::awaitable<Result<void>> write_baudrate(ModbusCtx& ctx, std::uint8_t slave_id, Baudrate baudrate) {
  VEXA_LOG(log::Level::Warn, log_target::kOrvikApi, "set_serialport_baudrate: " + std::string(enum_name(baudrate)));
  auto written =
      co_await modbus::write_single_register(ctx, slave_id, reg(V1::Baudrate), static_cast<std::uint16_t>(baudrate));
  // A failed write ends here without the restart, so the hand keeps running.
  if (!written) co_return written;
  // Nothing here changes the rate of ctx, so this command still leaves at the rate the context was
  // opened with. Silence after it counts as sent, so success does not prove that the hand is back.
  co_return co_await reboot(ctx, slave_id);
}

asio::awaitable<Result<void>> write_slave_id(ModbusCtx& ctx, std::uint8_t slave_id, std::uint8_t new_id) {
  // The check comes before the register write: 0 or 248 fails here and the hand keeps its id,
  // while 1 and 247 pass.
  if (new_id < kFirstSlaveId || new_id > kLastSlaveId) co_return fail("invalid slave id: " + std::to_string(new_id));
  VEXA_LOG(log::Level::Warn, log_target::kOrvikApi, "set_slave_id: " + std::to_string(new_id));
  auto written = co_await modbus::write_single_register(ctx, slave_id, reg(V1::SlaveId), new_id);
  if (!written) co_return written;
  // The hand takes the new id only when it restarts, so the restart still goes to the old one.
  co_return co_await reboot(ctx, slave_id);
}

asio::awaitable<Result<void>> disconnect(ModbusCtx& ctx) { co_return co_await modbus::close_modbus_ctx(ctx); }

constexpr FailureText kCloseFailure{"Failed to close Modbus context: ", "Failed to close Modbus: ", log::Level::Error,
                                    log_target::kOrvikModule};

}  // namespace

// The header declares these objects extern const, which gives the definitions external linkage,
// and decltype keeps their types equal to the declarations. Being constexpr, they are ready before
// any dynamic initialization runs.
constexpr decltype(get_serialport_cfg_async) get_serialport_cfg_async{
    "Error getting serialport cfg: ", FirmwareRule::Modbus, &read_serialport_cfg};
constexpr decltype(get_serialport_baudrate_async) get_serialport_baudrate_async{
    "Error getting serialport baudrate: ", FirmwareRule::Modbus, &read_baudrate};
// The register function is a template argument, so both flag operations share one body and still
// supply a plain function pointer.
constexpr decltype(get_auto_calibration_enabled_async) get_auto_calibration_enabled_async{
    "Error getting auto calibration enabled: ", FirmwareRule::Modbus, &read_flag<&auto_calibration_register>};
constexpr decltype(get_turbo_mode_enabled_async) get_turbo_mode_enabled_async{
    "Error getting turbo mode enabled: ", FirmwareRule::Modbus, &read_flag<&turbo_register>};
// reboot checks the firmware type itself.
constexpr decltype(reboot_async) reboot_async{"Error rebooting: ", FirmwareRule::None, &reboot};
constexpr decltype(set_serialport_baudrate_async) set_serialport_baudrate_async{
    "Error setting serialport baudrate: ", FirmwareRule::Modbus, &write_baudrate};
constexpr decltype(set_slave_id_async) set_slave_id_async{"Error setting serialport device id: ", FirmwareRule::Modbus,
                                                          &write_slave_id};

asio::awaitable<Result<modbus::SharedModbusCtx>> modbus_open_async(std::string port_name, std::uint32_t baudrate,
                                                                   std::uint8_t slave_id) {
  // A plain blocking call: the coroutine has no suspension point between opening the port and
  // handing the context over.
  auto ctx = modbus::open_modbus_ctx(port_name, baudrate, slave_id);
  if (!ctx) {
    VEXA_LOG(log::Level::Error, log_target::kOrvikModule, "Failed to open Modbus: " + ctx.error().message);
    co_return fail("Failed to open Modbus context: " + ctx.error().message);
  }
  co_return modbus::SharedModbusCtx(std::move(*ctx));
}

std::optional<modbus::SharedModbusCtx> OpenedClient::take() {
  std::lock_guard lock(gate_);
  // The exchange is what makes the client come out once. Moving from ctx_ alone would leave the
  // optional engaged, and a second take() would return an emptied handle.
  return std::exchange(ctx_, std::nullopt);
}

void OpenedClient::keep(modbus::SharedModbusCtx ctx) {
  std::lock_guard lock(gate_);
  ctx_.emplace(std::move(ctx));
}

namespace {

// The handle is taken by value so that the coroutine frame keeps the context alive until the close
// has ended. Waiting for the lock lets operations already queued finish first. A failed close is
// only logged, since the result is void.
asio::awaitable<void> close_given_up(modbus::SharedModbusCtx ctx) {
  auto locked = co_await ctx.lock();
  auto closed = co_await modbus::close_modbus_ctx(*locked);
  if (!closed)
    VEXA_LOG(log::Level::Error, log_target::kOrvikModule, "Failed to close Modbus: " + closed.error().message);
}

asio::awaitable<Result<std::shared_ptr<OpenedClient>>> open_in_turn(std::string port_name, std::uint32_t baudrate,
                                                                    std::uint8_t slave_id, utils::ResourceTurn turn,
                                                                    std::shared_ptr<utils::CallOffMark> mark,
                                                                    std::shared_ptr<OpenedClient> opened) {
  // From here only the mark ends the open early. A cancellation that struck between opening the
  // port and keeping the client would skip the cleanup below.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  auto port_turn = co_await turn.acquire();
  // Given up while still waiting in line: the port has not been opened yet, so there is nothing to
  // close.
  if (mark->called_off()) throw std::system_error(asio::error::operation_aborted);
  auto ctx = co_await modbus_open_async(std::move(port_name), baudrate, slave_id);
  if (!ctx) co_return std::unexpected(ctx.error());
  // Kept for the caller only while the open is not given up: a give-up that came meanwhile found
  // nothing to take, so the port is let go here, before the next in its line opens it.
  const bool kept = mark->unless_called_off([&] { opened->keep(*ctx); });
  if (!kept) {
    // port_turn is still held during this close, and the throw after it ends the open with the
    // same error as a give-up before opening.
    co_await close_given_up(std::move(*ctx));
    throw std::system_error(asio::error::operation_aborted);
  }
  // The holder is returned, not the client, so a give-up can still take the client until the
  // caller does.
  co_return opened;
}

}  // namespace

utils::WithCallOff<Result<std::shared_ptr<OpenedClient>>> modbus_open_give_up(std::string port_name,
                                                                              std::uint32_t baudrate,
                                                                              std::uint8_t slave_id) {
  auto mark = std::make_shared<utils::CallOffMark>();
  auto opened = std::make_shared<OpenedClient>();
  // Booked in the call itself, not when the coroutine first runs, so opens of one port line up in
  // the order they were requested.
  utils::ResourceTurn turn = utils::ResourceTurn::take(port_name);
  // A plain function that returns a coroutine: its own statements run at the call, whereas a
  // coroutine body would wait until it was awaited.
  auto undo = [opened, port_name]() -> asio::awaitable<void> {
    // Taken now, at the give-up: the caller's future, settled later, finds no client to make.
    std::optional<modbus::SharedModbusCtx> taken = opened->take();
    // This place lies behind the open's own. With the open first, this undo second and a later
    // open third, the later one finds the port closed.
    auto undo_turn = std::make_shared<utils::ResourceTurn>(utils::ResourceTurn::take(port_name));
    // The client and the place are passed as parameters because those live in the coroutine frame;
    // captures would die with this temporary lambda.
    return [](std::optional<modbus::SharedModbusCtx> ctx,
              std::shared_ptr<utils::ResourceTurn> place) -> asio::awaitable<void> {
      auto held = co_await place->acquire();
      // Empty when the open had kept nothing yet or the caller took the client already; the turn
      // is waited for all the same.
      if (ctx) co_await close_given_up(std::move(*ctx));
    }(std::move(taken), std::move(undo_turn));
  };
  auto operation = open_in_turn(std::move(port_name), baudrate, slave_id, std::move(turn), mark, std::move(opened));
  return utils::give_up_through(std::move(mark), std::move(operation), utils::bridge_runtime().executor(),
                                std::move(undo));
}

constexpr decltype(modbus_close_async) modbus_close_async{kCloseFailure, FirmwareRule::None, &disconnect};

}  // namespace vexa::orvik
