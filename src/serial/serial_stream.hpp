// Serial byte streams: a port split into a read half and a write half, the handle through which a
// stream's writes go, the read loop that feeds a frame parser, and the stream's start.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/msg_parser.hpp"
#include "serial/serial_port.hpp"
#include "utils/async_guarded.hpp"
#include "utils/call_off.hpp"
#include "utils/error.hpp"
#include "utils/log_targets.hpp"

namespace vexa::serial {

namespace detail {
struct SharedPort;
struct ReadLoop;
}  // namespace detail

// The reading side of an open port. The port stays open while either half exists, until close().
class SerialReadHalf {
 public:
  explicit SerialReadHalf(std::shared_ptr<detail::SharedPort> port) : port_(std::move(port)) {}
  // At least one byte, asio::error::eof at the end of the stream, or the port's error.
  asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer);
  // The same, also completing with asio::error::timed_out once `deadline` has passed. The port
  // folds the deadline into its one read timer, so a reader with a time limit (the firmware
  // upgrade) races no timer of its own on every read.
  asio::awaitable<IoResult> read_some_until(asio::mutable_buffer buffer,
                                            std::chrono::steady_clock::time_point deadline);
  // Closes the port for both halves, ending a write in flight first (its rest is dropped). Later
  // writes find it closed.
  asio::awaitable<void> close();
  const std::string& port_name() const;

 private:
  std::shared_ptr<detail::SharedPort> port_;
};

// The writing side of an open port.
class SerialWriteHalf {
 public:
  explicit SerialWriteHalf(std::shared_ptr<detail::SharedPort> port) : port_(std::move(port)) {}
  // Every byte, or the port's error; asio::error::bad_descriptor once the port is closed. Whole or
  // not at all under the caller's cancellation (see SerialPort::async_write).
  asio::awaitable<IoResult> write_all(asio::const_buffer data);
  const std::string& port_name() const;

 private:
  std::shared_ptr<detail::SharedPort> port_;
};

using utils::AsyncGuarded;

using ReadHalfHolder = std::shared_ptr<AsyncGuarded<SerialReadHalf>>;
using WriteHalfHolder = std::shared_ptr<AsyncGuarded<SerialWriteHalf>>;
// What a stream's start met, for the writes called after it: its error once its open has failed,
// set before the writes queued behind it are served. Nothing while the start is under way, when
// it opened the port, when it never ran, or once it has been given up. Also whether its caller
// has given it up, and the read loop it started, which a give-up that comes after the start has
// ended stops again.
struct StartOutcome {
  std::optional<std::string> failure;  // touched only under the slot's mutex
  std::shared_ptr<utils::CallOffMark> mark = std::make_shared<utils::CallOffMark>();
  std::shared_ptr<detail::ReadLoop> loop;  // touched only under the slot's mutex
};

// A stream's write half: empty until the stream's first successful start, replaced by every later
// one. Writes hold its mutex for their whole length, so they reach the wire one after another.
// Starts and writes take their places in its line when they are called, so a write called after a
// start is served once that start has put its write half in (or failed to).
struct WriterSlot : AsyncGuarded<std::optional<SerialWriteHalf>> {
  WriterSlot() : AsyncGuarded(std::nullopt) {}

  // A place in the line, and the latest start called before it took its place (none before the
  // first start); the latest start is this one for a start's own place. `after_call_off`: a start
  // given up before this place was taken may still hold the port. Members go in reverse order, so
  // the ticket leaves the line before the slot, whose mutex it points to, can go.
  struct Place {
    std::shared_ptr<WriterSlot> slot;
    std::shared_ptr<StartOutcome> start;
    bool after_call_off = false;
    utils::AsyncMutex::Ticket ticket;
  };
  static Place write_place(std::shared_ptr<WriterSlot> slot);
  static Place start_place(std::shared_ptr<WriterSlot> slot);
  // The place of the give-up of `start`, whose port is let go there; counted as unsettled until
  // settled() is called.
  static Place call_off_place(std::shared_ptr<WriterSlot> slot, std::shared_ptr<StartOutcome> start);
  void settled();

  std::shared_ptr<StartOutcome> filled_by;  // the start whose write half is in; under the mutex

 private:
  std::mutex places_;  // a place and the latest start are taken in one step
  std::shared_ptr<StartOutcome> latest_start_;
  std::size_t unsettled_call_offs_ = 0;
};

struct PortHalves {
  SerialReadHalf reader;
  SerialWriteHalf writer;
};

// Each half in its own holder, as the firmware upgrade uses them.
struct SerialHalves {
  ReadHalfHolder reader;
  WriteHalfHolder writer;
};

// Splits an open port. The port is closed once both halves are gone (on its executor, never on
// the thread that drops the last half, since closing a tty may wait for its output to drain), or
// earlier when the read half closes it.
PortHalves split_port(std::unique_ptr<SerialPort> port);

// Opens `port_name` for a stream: the SDK's line settings with no read time-out, bound to
// `executor` (its reads, writes, read timer and close run there). Blocks the calling thread for
// the open. Refused while this process (or another) has the port open; the error is the
// facility's text. Logs nothing.
Result<PortHalves> open_stream_port(const asio::any_io_executor& executor, std::string_view port_name,
                                    std::uint32_t baudrate);

// open_stream_port for the firmware upgrade, each half in its own holder; logs "Connected to
// port: <name>" at Info on success, nothing on failure.
Result<SerialHalves> open_serial_halves(const asio::any_io_executor& executor, std::string_view port_name,
                                        std::uint32_t baudrate);

// The port name, the writer slot and the baud rate of one serial stream.
struct SerialStreamHandle {
  std::string port_name;
  std::shared_ptr<WriterSlot> writer;
  std::uint32_t baudrate = 0;

  // Opens nothing.
  static SerialStreamHandle make(std::string port_name, std::uint32_t baudrate);
};

// Reads `reader` until the end of the stream or a read error, feeding every chunk to `parser`
// (a copy this loop owns alone), then closes the port: a later start may open it again. Then the
// records, so whoever sees one finds the port closed: Warn "serial_read EOF, end of stream" then
// Info "listen_serial_stream, end of loop" at the end of the stream; Error "failed to read from
// serial port: <error>" on a read error.
asio::awaitable<void> listen_serial_stream(ReadHalfHolder reader, proto::MessageParser parser);

// Called with the parser once the port is open and before the read loop feeds it. Must not wait.
using OnPortOpen = std::function<void(const proto::MessageParser&)>;

// A start, and the way its caller gives it up.
using StreamStart = utils::WithCallOff<Result<void>>;

// A stream's start: takes its place in the slot's line when called; opens the port bound to the
// bridge runtime (blocking: start it on a worker), logs "Connected to port: <name>", puts the
// write half into the slot at its place (after the writes called before it, and before those
// called after it), calls `on_open`, and spawns the read loop on the bridge runtime. Fails with
// "Failed to open serial port: <facility's text>", leaving the write half as it was and starting
// nothing. A start given up before its place is served throws operation_aborted.
//
// The operation is deaf to Asio's cancellation (an open cannot be cut short); its call-off undoes
// it and leaves nothing behind. An open that ends after the call-off is closed again; a start that
// had already put its write half in and started its read loop has both taken back: the loop stops
// and closes the port. Writes and starts called after the call-off behave as if the start had
// never been called, and a later start waits for the port to be let go before it opens it.
StreamStart start_data_stream_serial(proto::MessageParser parser, std::string port_name,
                                     std::shared_ptr<WriterSlot> writer, std::uint32_t baudrate, OnPortOpen on_open);

// The same, for a caller that never gives it up.
asio::awaitable<Result<void>> start_data_stream_serial_async(proto::MessageParser parser, std::string port_name,
                                                             std::shared_ptr<WriterSlot> writer, std::uint32_t baudrate,
                                                             OnPortOpen on_open);

// Writes `data` through the slot's write half. The slot's place is taken when this is called, not
// when the result is first awaited, so writes through one slot reach the wire in the order of the
// calls even when they are awaited in another order or not at all, and a write called after a
// start goes out once that start has opened the port. With no open port (no start yet, or the read
// loop has closed it) nothing is written: when the latest start called before the write failed to
// open the port, the write fails with that start's error; otherwise a Warn record "Failed to write
// to serial port: port is not open" is logged and the write succeeds. A write error is logged at
// Error as "Failed to write to serial port: <error>" and the write succeeds.
asio::awaitable<Result<void>> write_data_async(std::shared_ptr<WriterSlot> writer, std::vector<std::uint8_t> data);

}  // namespace vexa::serial
