// The port an upgrade talks through, as a read half and a write half, and how the driver opens it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "serial/serial_port.hpp"
#include "utils/error.hpp"

namespace vexa::orvik {

class DfuReader {
 public:
  virtual ~DfuReader() = default;
  // Completes with at least one byte; with no byte and no error at the end of the stream; with
  // asio::error::timed_out once `deadline` has passed without a byte; or with the port's error.
  virtual asio::awaitable<serial::IoResult> read_some(asio::mutable_buffer buffer,
                                                      std::chrono::steady_clock::time_point deadline) = 0;
  // Closes the port for both halves; when it completes, the port may be opened again.
  virtual asio::awaitable<void> close() = 0;
};

class DfuWriter {
 public:
  virtual ~DfuWriter() = default;
  // Completes when the whole frame has been handed to the port, or with the port's error.
  virtual asio::awaitable<serial::IoResult> write(asio::const_buffer frame) = 0;
};

// Both halves of one open port; the port closes when both are gone.
struct DfuLink {
  std::unique_ptr<DfuReader> reader;
  std::unique_ptr<DfuWriter> writer;
};

// Opens `port_name` at `baudrate` for an upgrade; `executor` runs the upgrade's task, and the port
// binds to it: the port's waits and its close run on that executor's context, and so do the
// task's reads, writes and time-outs. Before the task exists, the coroutine that starts the
// upgrade writes the first frame (and, should that fail, the frame that calls the upgrade off)
// from its own executor, any wait of those writes still on the port's context; the link is that
// coroutine's alone until it hands it to the task.
// Blocks the calling thread for the open (the module starts an upgrade on a worker); the error
// text is the serial facility's.
using DfuLinkOpener = std::function<Result<DfuLink>(const asio::any_io_executor& executor, std::string_view port_name,
                                                    std::uint32_t baudrate)>;

// The serial port as the serial stream opens it, bound to `executor`, its halves each in their
// holder: the upgrade's task holds the read half for its life and the write half for each frame.
Result<DfuLink> open_dfu_serial_link(const asio::any_io_executor& executor, std::string_view port_name,
                                     std::uint32_t baudrate);

}  // namespace vexa::orvik
