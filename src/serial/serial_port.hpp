// The serial-port facility: an open port as an asynchronous byte stream, and how ports are opened.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "utils/error.hpp"

namespace vexa::serial {

// Line settings every caller of this SDK uses: 8 data bits, no parity, one stop bit, no flow
// control, DTR asserted where the port has it.
struct PortSettings {
  std::uint32_t baudrate = 115200;
  // A read that sees no byte for this long completes with asio::error::timed_out; zero: reads
  // wait for bytes without limit (a stream's read loop).
  std::chrono::milliseconds read_timeout{100};
};

inline constexpr std::chrono::milliseconds kDefaultReadTimeout{100};

// How long `bytes` characters take on the line at `baudrate` (not zero), counted as 11 bits each:
// the most a character takes (start, eight data, parity, stop).
inline std::chrono::nanoseconds wire_time(std::size_t bytes, std::uint32_t baudrate) {
  return std::chrono::nanoseconds(std::uint64_t{bytes} * 11U * 1'000'000'000ULL / baudrate);
}

struct IoResult {
  std::error_code error;
  std::size_t bytes = 0;
};

// An open port. Implementations serve one reader and one writer at a time, which may run at once
// on different threads (callers serialise each side through their own lock); close() must not
// meet either. Reads honour per-operation cancellation, the way Asio's own streams do.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  virtual asio::any_io_executor get_executor() = 0;
  virtual const std::string& name() const = 0;
  virtual std::uint32_t baudrate() const = 0;
  virtual std::chrono::milliseconds read_timeout() const = 0;
  virtual bool is_open() const = 0;

  // Completes with at least one byte, with asio::error::timed_out after read_timeout() of
  // silence (never, when that is zero), or with the port's error; asio::error::eof at the end
  // of the stream.
  virtual asio::awaitable<IoResult> async_read_some(asio::mutable_buffer buffer) = 0;
  // The same, also completing with asio::error::timed_out once `deadline` has passed, so a caller
  // with a time limit of its own needs no timer of its own. A read whose deadline has passed (when
  // it starts, or while it waits) still takes what has come already and times out only when
  // nothing has: bytes that came in time but found their reader busy are no silence. The default
  // races async_read_some against a timer, and what a read the timer cancelled had taken already
  // is its result; a port that keeps its own read time-out can fold the deadline into it and spare
  // the timer's cancellation on every reply.
  virtual asio::awaitable<IoResult> async_read_some_until(asio::mutable_buffer buffer,
                                                          std::chrono::steady_clock::time_point deadline);
  // Takes what has come already, without waiting; nullopt when nothing has (or `buffer` is
  // empty). A port that cannot tell takes nothing.
  virtual std::optional<IoResult> read_now(asio::mutable_buffer buffer) {
    (void)buffer;
    return std::nullopt;
  }
  // Completes when every byte has been handed to the port, or with the port's error. A frame is
  // written whole or not at all: once any byte has gone, the rest goes out whatever the caller
  // does (a cancelled caller resumes once it is out and stops at its next wait; `data` must live
  // until then, as for any write); before that, the caller's cancellation ends the write with
  // nothing sent, thrown as asio::error::operation_aborted like any Asio wait. Only end_writes()
  // or the port's failure end a write that has begun.
  virtual asio::awaitable<IoResult> async_write(asio::const_buffer data) = 0;
  // The same, for a line that may stop taking bytes (an adapter that froze, flow control that
  // never clears): a frame not all handed to the port by `deadline` is given up, and so is one
  // whose caller cancelled it once the port has stopped taking its bytes (a frame is cut by a
  // cancellation only then). What the port still holds of a frame given up is discarded, so no
  // stale piece of it reaches the line later; the write completes with asio::error::timed_out and
  // the bytes handed over, or throws the cancellation. The default waits as async_write does.
  virtual asio::awaitable<IoResult> async_write_until(asio::const_buffer data,
                                                      std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    co_return co_await async_write(data);
  }
  // Hands the port as much of `data` as it takes at once, without waiting; a port's async_write
  // begins with it, so the short frames a driver buffer always takes need no completion hand-off.
  // Frames go through async_write: the rest of a frame passed to it apart would look unbegun to
  // the port, and a cancellation could cut it. A port that cannot tell takes nothing.
  virtual IoResult write_now(asio::const_buffer data) {
    (void)data;
    return {};
  }
  // Drops whatever input has arrived and not been read yet.
  virtual std::error_code discard_input() = 0;
  // The same, telling whether anything had arrived: a caller waiting for the line to fall silent
  // learns whether it had. A port that cannot tell says it had.
  virtual std::expected<bool, std::error_code> drop_input() {
    if (const std::error_code ec = discard_input()) return std::unexpected(ec);
    return true;
  }
  // Releases the port; later operations fail with asio::error::bad_descriptor.
  virtual std::error_code close() = 0;
  // The owner's end of writing, ahead of close(): a write under way stops where it is and
  // completes with asio::error::bad_descriptor, and later writes fail so. Unlike close(), safe
  // while a write runs, from any thread. A port whose writes always end by themselves needs none.
  virtual void end_writes() {}
};

// Opens `port_name` with the SDK's line settings, exclusively: a port this or another process has
// open already is refused. Blocks the calling thread for the open itself. The error text is the
// facility's own ("could not open ...: ...").
Result<std::unique_ptr<SerialPort>> open_serial_port(const asio::any_io_executor& executor, std::string_view port_name,
                                                     const PortSettings& settings);

}  // namespace vexa::serial
