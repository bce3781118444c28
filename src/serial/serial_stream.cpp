#include "serial/serial_stream.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <system_error>
#include <utility>

#include "utils/error_text.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/oneshot.hpp"
#include "utils/resource_lines.hpp"
#include "utils/runtime.hpp"
#include "utils/turn_claim.hpp"

namespace vexa::serial {

namespace detail {

struct SharedPort {
  std::unique_ptr<SerialPort> port;
  // A write in flight and the close exclude each other: closing under a write would free the
  // descriptor the write is still using.
  utils::AsyncMutex io;
};

// A started read loop, as the give-up of its start stops it: the loop runs on the strand, where
// alone its signal is emitted, and the event is set once the loop has closed the port.
struct ReadLoop {
  explicit ReadLoop(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::shared_ptr<utils::OneShotEvent> ended = utils::OneShotEvent::create();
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
  // Begun in one step with the caller's give-up, and nothing waits between this and the port: a
  // write given up as its turn came writes nothing, one begun goes out whole.
  if (!utils::begin_writing_here()) throw std::system_error(asio::error::operation_aborted, "serial write");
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
  return Place{std::move(slot), std::move(start), false, std::move(ticket)};
}

WriterSlot::Place WriterSlot::start_place(std::shared_ptr<WriterSlot> slot) {
  auto start = std::make_shared<StartOutcome>();
  std::lock_guard lock(slot->places_);
  auto ticket = slot->mutex.reserve();
  slot->latest_start_ = start;
  const bool after_call_off = slot->unsettled_call_offs_ != 0;
  return Place{std::move(slot), std::move(start), after_call_off, std::move(ticket)};
}

WriterSlot::Place WriterSlot::call_off_place(std::shared_ptr<WriterSlot> slot, std::shared_ptr<StartOutcome> start) {
  std::lock_guard lock(slot->places_);
  ++slot->unsettled_call_offs_;
  auto ticket = slot->mutex.reserve();
  return Place{std::move(slot), std::move(start), false, std::move(ticket)};
}

void WriterSlot::settled() {
  std::lock_guard lock(places_);
  --unsettled_call_offs_;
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
    IoResult read;
    try {
      read = co_await half.read_some(asio::buffer(buffer));
    } catch (const std::system_error& e) {
      // Stopped between two reads: the stop finds no read to cut short.
      read.error = e.code();
    }
    if (!read.error) {
      if (read.bytes != 0) parser.receive_data(std::span<const std::uint8_t>(buffer.data(), read.bytes));
      continue;
    }
    end = read.error;
    break;
  }
  // A stop must not keep the port from being closed.
  co_await asio::this_coro::reset_cancellation_state();
  // Closed here rather than when the stream's write half goes: the port is free for the next start
  // at once, and writes meanwhile are refused as writes to a port that is not open. Closed before
  // the records, so that whoever sees them finds the port free.
  co_await half.close();
  // Nothing more will come to complete a frame still held: what it holds is framed or let go now.
  if (end != asio::error::operation_aborted) parser.end_of_stream();
  if (end == asio::error::eof) {
    VEXA_LOG(log::Level::Warn, log_target::kSerialPort, "serial_read EOF, end of stream");
    VEXA_LOG(log::Level::Info, log_target::kSerialPort, "listen_serial_stream, end of loop");
  } else if (end != asio::error::operation_aborted) {
    // A stop is the give-up of the start that began the loop: for its caller the stream never was.
    VEXA_LOG(log::Level::Error, log_target::kSerialPort, "failed to read from serial port: " + utils::error_text(end));
  }
}

namespace {

// The start from its place in the line on: the open runs while the writes called before the start
// are served, and the slot is filled (or the failure told) at the start's place. After a give-up
// whose port may not be let go yet, the open waits for the start's place instead.
asio::awaitable<Result<void>> start_at(WriterSlot::Place place, proto::MessageParser parser, std::string port_name,
                                       std::uint32_t baudrate, OnPortOpen on_open, utils::ResourceTurn turn) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  std::optional<utils::AsyncMutex::Guard> guard;
  if (place.after_call_off) {
    auto acquired = co_await place.ticket.acquire();
    guard.emplace(std::move(acquired));
  }
  // The port's own line orders this open after every give-up booked before it, from any object:
  // such a give-up's port is let go by then.
  auto port_turn = co_await turn.acquire();
  auto halves = open_stream_port(utils::bridge_runtime().executor(), port_name, baudrate);
  port_turn.release();
  if (!guard) {
    auto acquired = co_await place.ticket.acquire();
    guard.emplace(std::move(acquired));
  }
  StartOutcome& start = *place.start;
  if (start.mark->called_off()) {
    // Given up while the port was opening: it is closed before the next in line may open it.
    if (halves) co_await halves->reader.close();
    throw std::system_error(asio::error::operation_aborted);
  }
  if (!halves) {
    std::string failure = "Failed to open serial port: " + halves.error().message;
    start.failure = failure;
    co_return fail(std::move(failure));
  }
  VEXA_LOG(log::Level::Info, log_target::kSerialStream, "Connected to port: " + port_name);
  // What the read loop parses carries the start's mark: a message parsed before a call-off that
  // comes later is still dropped where it would meet user code.
  parser.set_origin(start.mark);
  auto reader = std::make_shared<AsyncGuarded<SerialReadHalf>>(std::move(halves->reader));
  place.slot->value.emplace(std::move(halves->writer));
  place.slot->filled_by = place.start;
  if (on_open) on_open(parser);
  // Spawned before the place is let go, so that a give-up behind it finds a loop to stop.
  auto loop = std::make_shared<detail::ReadLoop>(utils::bridge_runtime().executor());
  start.loop = loop;
  asio::co_spawn(loop->strand, listen_serial_stream(std::move(reader), std::move(parser)),
                 asio::bind_cancellation_slot(loop->signal.slot(), [loop](std::exception_ptr) { loop->ended->set(); }));
  co_return Result<void>{};
}

// The give-up of a start at its own place, behind the start's: the start has either let its port
// go already (and may have failed) or put its write half in and started its read loop, which are
// taken back here.
asio::awaitable<void> undo_at(WriterSlot::Place place, utils::ResourceTurn turn) {
  // The port's turn is held until the port is let go: an open of it booked after the give-up, by
  // whichever object, finds it free.
  auto port_turn = co_await turn.acquire();
  auto guard = co_await place.ticket.acquire();
  // The start's failure is not the writes' behind the give-up: its caller may never have heard it.
  place.start->failure.reset();
  if (auto loop = place.start->loop) {
    if (place.slot->filled_by == place.start) {
      place.slot->value.reset();
      place.slot->filled_by.reset();
    }
    asio::post(loop->strand, [loop] { loop->signal.emit(asio::cancellation_type::all); });
    co_await loop->ended->wait();
  }
  place.slot->settled();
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

StreamStart start_data_stream_serial(proto::MessageParser parser, std::string port_name,
                                     std::shared_ptr<WriterSlot> writer, std::uint32_t baudrate, OnPortOpen on_open) {
  WriterSlot::Place place = WriterSlot::start_place(writer);
  std::shared_ptr<StartOutcome> start = place.start;
  std::shared_ptr<utils::CallOffMark> mark = start->mark;
  utils::ResourceTurn turn = utils::ResourceTurn::take(port_name);
  auto undo = [writer = std::move(writer), start = std::move(start), port_name] {
    utils::ResourceTurn undo_turn = utils::ResourceTurn::take(port_name);
    return undo_at(WriterSlot::call_off_place(writer, start), std::move(undo_turn));
  };
  return utils::give_up_through(std::move(mark),
                                start_at(std::move(place), std::move(parser), std::move(port_name), baudrate,
                                         std::move(on_open), std::move(turn)),
                                utils::bridge_runtime().executor(), std::move(undo));
}

asio::awaitable<Result<void>> start_data_stream_serial_async(proto::MessageParser parser, std::string port_name,
                                                             std::shared_ptr<WriterSlot> writer, std::uint32_t baudrate,
                                                             OnPortOpen on_open) {
  return start_data_stream_serial(std::move(parser), std::move(port_name), std::move(writer), baudrate,
                                  std::move(on_open))
      .operation;
}

asio::awaitable<Result<void>> write_data_async(std::shared_ptr<WriterSlot> writer, std::vector<std::uint8_t> data) {
  return write_at(WriterSlot::write_place(std::move(writer)), std::move(data));
}

}  // namespace vexa::serial
