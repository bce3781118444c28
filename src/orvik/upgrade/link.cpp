#include "orvik/upgrade/link.hpp"

#include <asio/error.hpp>

#include <optional>
#include <utility>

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
    if (!guard_) {
      auto guard = co_await holder_->mutex.lock();
      guard_.emplace(std::move(guard));
    }
    serial::IoResult read = co_await holder_->value.read_some_until(buffer, deadline);
    // The stream reports the end as eof; the interface, as an empty read.
    if (read.error == asio::error::eof) read.error = {};
    co_return read;
  }

  asio::awaitable<void> close() override { co_await holder_->value.close(); }

 private:
  serial::ReadHalfHolder holder_;
  std::optional<utils::AsyncMutex::Guard> guard_;
};

class HalfWriter final : public DfuWriter {
 public:
  explicit HalfWriter(serial::WriteHalfHolder holder) : holder_(std::move(holder)) {}

  asio::awaitable<serial::IoResult> write(asio::const_buffer frame) override {
    // The upgrade's one task is the only writer: the lock is free, and taken without waiting.
    auto guard = holder_->mutex.try_lock();
    if (!guard) guard.emplace(co_await holder_->mutex.lock());
    co_return co_await holder_->value.write_all(frame);
  }

 private:
  serial::WriteHalfHolder holder_;
};

}  // namespace

Result<DfuLink> open_dfu_serial_link(const asio::any_io_executor& executor, std::string_view port_name,
                                     std::uint32_t baudrate) {
  // Bound to the upgrade's own executor: a caller that ends its io_context once the upgrade is
  // over must not meet a completion still on its way from another runtime.
  auto halves = serial::open_serial_halves(executor, port_name, baudrate);
  if (!halves) return std::unexpected(halves.error());
  return DfuLink{std::make_unique<HalfReader>(std::move(halves->reader)),
                 std::make_unique<HalfWriter>(std::move(halves->writer))};
}

}  // namespace vexa::orvik
