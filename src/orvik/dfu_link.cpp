/*
 * Opens the upgrade's serial port and wraps its two halves as the DfuReader and DfuWriter that the
 * upgrade works with. Incoming bytes pass through a read that ends at the caller's deadline;
 * outgoing frames are written whole, with no time limit set here. Each half is locked through its
 * own holder, and closing goes through the reader.
 */
#include "orvik/dfu_link.hpp"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "serial/serial_stream.hpp"
#include "utils/async_mutex.hpp"

namespace vexa::orvik {

namespace {

// Holds the read half from the first read on: nobody else reads the upgrade's port.
class HalfReader final : public DfuReader {
 public:
  explicit HalfReader(serial::ReadHalfHolder holder) : holder_(std::move(holder)) {}

  asio::awaitable<serial::IoResult> read_some(asio::mutable_buffer buffer,
                                              std::chrono::steady_clock::time_point deadline) override {
    using namespace asio::experimental::awaitable_operators;
    if (!guard_) guard_.emplace(co_await holder_->mutex.lock());
    // The stream's read waits without limit; the upgrade's deadline is a timer raced against it.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // Whichever side finishes first cancels the other; a failed read also counts as finished,
    // since its error comes back as a value.
    auto outcome = co_await (holder_->value.read_some(buffer) ||
                             timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return serial::IoResult{asio::error::timed_out, 0};
    serial::IoResult read = std::get<0>(outcome);
    // The stream reports the end as eof; the interface, as an empty read.
    if (read.error == asio::error::eof) read.error = {};
    co_return read;
  }

  // Takes no lock, because this object may already hold the mutex itself from its first read.
  asio::awaitable<void> close() override { co_await holder_->value.close(); }

 private:
  serial::ReadHalfHolder holder_;
  // Declared after holder_, so it is destroyed first and unlocks while the holder is still there.
  std::optional<utils::AsyncMutex::Guard> guard_;
};

class HalfWriter final : public DfuWriter {
 public:
  explicit HalfWriter(serial::WriteHalfHolder holder) : holder_(std::move(holder)) {}

  asio::awaitable<serial::IoResult> write(asio::const_buffer frame) override {
    // Held until the whole frame is out, so two writes cannot mix their bytes.
    auto guard = co_await holder_->mutex.lock();
    co_return co_await holder_->value.write_all(frame);
  }

 private:
  serial::WriteHalfHolder holder_;
};

}  // namespace

Result<DfuLink> open_dfu_serial_link(const asio::any_io_executor&, std::string_view port_name,
                                     std::uint32_t baudrate) {
  auto halves = serial::open_serial_port(port_name, baudrate);
  if (!halves) return std::unexpected(halves.error());
  return DfuLink{std::make_unique<HalfReader>(std::move(halves->reader)),
                 std::make_unique<HalfWriter>(std::move(halves->writer))};
}

}  // namespace vexa::orvik
