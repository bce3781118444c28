#include "serial/serial_stream.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <array>
#include <utility>

#include "utils/error_text.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace vexa::serial {

namespace detail {

struct SharedPort {
  std::unique_ptr<SerialPort> port;
  // A write in flight and the close exclude each other: closing under a write would free the
  // descriptor the write is still using.
  utils::AsyncMutex io;
};

}  // namespace detail

namespace {

// Uncontended in the common case: spares the waiting machinery.
asio::awaitable<utils::AsyncMutex::Guard> lock(utils::AsyncMutex& mutex) {
  if (auto guard = mutex.try_lock()) co_return std::move(*guard);
  co_return co_await mutex.lock();
}

}  // namespace

asio::awaitable<IoResult> SerialReadHalf::read_some(asio::mutable_buffer buffer) {
  co_return co_await port_->port->async_read_some(buffer);
}

asio::awaitable<IoResult> SerialReadHalf::read_some_until(asio::mutable_buffer buffer,
                                                          std::chrono::steady_clock::time_point deadline) {
  co_return co_await port_->port->async_read_some_until(buffer, deadline);
}

asio::awaitable<void> SerialReadHalf::close() {
  // A write under way would hold the close off for as long as the other end does not read: it is
  // ended first, and the close then waits for it to let go of the port.
  port_->port->end_writes();
  auto guard = co_await lock(port_->io);
  port_->port->close();
}

const std::string& SerialReadHalf::port_name() const { return port_->port->name(); }

asio::awaitable<IoResult> SerialWriteHalf::write_all(asio::const_buffer data) {
  auto guard = co_await lock(port_->io);
  if (!port_->port->is_open()) co_return IoResult{asio::error::bad_descriptor, 0};
  co_return co_await port_->port->async_write(data);
}

const std::string& SerialWriteHalf::port_name() const { return port_->port->name(); }

PortHalves split_port(std::unique_ptr<SerialPort> port) {
  auto executor = port->get_executor();
  auto* raw = new detail::SharedPort{std::move(port), {}};
  std::shared_ptr<detail::SharedPort> shared(raw, [executor](detail::SharedPort* p) {
    // Owned by the handler: freed even if the executor's context goes away first.
    asio::post(executor, [owned = std::unique_ptr<detail::SharedPort>(p)] {});
  });
  return PortHalves{SerialReadHalf(shared), SerialWriteHalf(shared)};
}

Result<PortHalves> open_stream_port(const asio::any_io_executor& executor, std::string_view port_name,
                                    std::uint32_t baudrate) {
  PortSettings settings;
  settings.baudrate = baudrate;
  settings.read_timeout = std::chrono::milliseconds::zero();
  auto port = open_serial_port(executor, port_name, settings);
  if (!port) return std::unexpected(std::move(port.error()));
  return split_port(std::move(*port));
}

Result<SerialHalves> open_serial_halves(const asio::any_io_executor& executor, std::string_view port_name,
                                        std::uint32_t baudrate) {
  auto halves = open_stream_port(executor, port_name, baudrate);
  if (!halves) return std::unexpected(std::move(halves.error()));
  VEXA_LOG(log::Level::Info, log_target::kSerialPort, "Connected to port: " + std::string(port_name));
  return SerialHalves{std::make_shared<AsyncGuarded<SerialReadHalf>>(std::move(halves->reader)),
                      std::make_shared<AsyncGuarded<SerialWriteHalf>>(std::move(halves->writer))};
}

WriterSlot::Place WriterSlot::write_place(std::shared_ptr<WriterSlot> slot) {
  std::lock_guard lock(slot->places_);
  auto ticket = slot->mutex.reserve();
  auto start = slot->latest_start_;
  return Place{std::move(slot), std::move(start), std::move(ticket)};
}

WriterSlot::Place WriterSlot::start_place(std::shared_ptr<WriterSlot> slot) {
  auto start = std::make_shared<StartOutcome>();
  std::lock_guard lock(slot->places_);
  auto ticket = slot->mutex.reserve();
  slot->latest_start_ = start;
  return Place{std::move(slot), std::move(start), std::move(ticket)};
}

SerialStreamHandle SerialStreamHandle::make(std::string port_name, std::uint32_t baudrate) {
  return SerialStreamHandle{std::move(port_name), std::make_shared<WriterSlot>(), baudrate};
}

asio::awaitable<void> listen_serial_stream(ReadHalfHolder reader, proto::MessageParser parser) {
  auto guard = co_await reader->mutex.lock();
  SerialReadHalf& half = reader->value;
  // One buffer for the loop's life: the parser copies what it keeps of each chunk.
  std::array<std::uint8_t, 1024> buffer;
  std::error_code end;
  for (;;) {
    const IoResult read = co_await half.read_some(asio::buffer(buffer));
    if (!read.error) {
      if (read.bytes != 0) parser.receive_data(std::span<const std::uint8_t>(buffer.data(), read.bytes));
      continue;
    }
    end = read.error;
    break;
  }
  // Closed here rather than when the stream's write half goes: the port is free for the next start
  // at once, and writes meanwhile are refused as writes to a port that is not open. Closed before
  // the records, so that whoever sees them finds the port free.
  co_await half.close();
  if (end == asio::error::eof) {
    VEXA_LOG(log::Level::Warn, log_target::kSerialPort, "serial_read EOF, end of stream");
    VEXA_LOG(log::Level::Info, log_target::kSerialPort, "listen_serial_stream, end of loop");
  } else {
    VEXA_LOG(log::Level::Error, log_target::kSerialPort, "failed to read from serial port: " + utils::error_text(end));
  }
}

namespace {

// The start from its place in the line on: the open runs while the writes called before the start
// are served, and the slot is filled (or the failure told) at the start's place.
asio::awaitable<Result<void>> start_at(WriterSlot::Place place, proto::MessageParser parser, std::string port_name,
                                       std::uint32_t baudrate, OnPortOpen on_open) {
  auto halves = open_stream_port(utils::bridge_runtime().executor(), port_name, baudrate);
  if (!halves) {
    std::string failure = "Failed to open serial port: " + halves.error().message;
    auto guard = co_await place.ticket.acquire();
    place.start->failure = failure;
    co_return fail(std::move(failure));
  }
  VEXA_LOG(log::Level::Info, log_target::kSerialStream, "Connected to port: " + port_name);
  auto reader = std::make_shared<AsyncGuarded<SerialReadHalf>>(std::move(halves->reader));
  {
    auto guard = co_await place.ticket.acquire();
    place.slot->value.emplace(std::move(halves->writer));
  }
  if (on_open) on_open(parser);
  asio::co_spawn(utils::bridge_runtime().executor(), listen_serial_stream(std::move(reader), std::move(parser)),
                 asio::detached);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_at(WriterSlot::Place place, std::vector<std::uint8_t> data) {
  auto guard = co_await place.ticket.acquire();
  std::optional<SerialWriteHalf>& half = place.slot->value;
  IoResult result{asio::error::bad_descriptor, 0};
  if (half) {
    auto written = half->write_all(asio::buffer(data));
    result = co_await std::move(written);
  }
  if (result.error == asio::error::bad_descriptor) {
    // The start this write was called after had no port to give it: its error is this write's.
    if (place.start && place.start->failure) co_return fail(*place.start->failure);
    VEXA_LOG(log::Level::Warn, log_target::kSerialStream, "Failed to write to serial port: port is not open");
  } else if (result.error) {
    VEXA_LOG(log::Level::Error, log_target::kSerialStream,
             "Failed to write to serial port: " + utils::error_text(result.error));
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> start_data_stream_serial_async(proto::MessageParser parser, std::string port_name,
                                                             std::shared_ptr<WriterSlot> writer, std::uint32_t baudrate,
                                                             OnPortOpen on_open) {
  return start_at(WriterSlot::start_place(std::move(writer)), std::move(parser), std::move(port_name), baudrate,
                  std::move(on_open));
}

asio::awaitable<Result<void>> write_data_async(std::shared_ptr<WriterSlot> writer, std::vector<std::uint8_t> data) {
  return write_at(WriterSlot::write_place(std::move(writer)), std::move(data));
}

}  // namespace vexa::serial
