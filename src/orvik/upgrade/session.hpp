// One upgrade under way: the port, the image and the record it reports on, and the task that runs
// a procedure over them to its final state.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "orvik/upgrade/image.hpp"
#include "orvik/upgrade/link.hpp"
#include "orvik/upgrade/records.hpp"
#include "utils/error.hpp"

namespace vexa::orvik {

class DfuSession {
 public:
  using Clock = std::chrono::steady_clock;

  // Why the hand's bytes stopped coming; each is logged at Error when it happens.
  enum class StreamEnd { Silent, Failed, Closed };

  DfuSession(std::shared_ptr<DeviceRecord> record, DfuLink link, DfuImage image, std::uint8_t slave_id,
             Clock::duration silence_limit);

  DeviceRecord& record() { return *record_; }
  const std::shared_ptr<DeviceRecord>& record_ptr() const { return record_; }
  const DfuImage& image() const { return image_; }
  std::uint8_t slave_id() const { return slave_id_; }
  // "slave[1]"
  std::string slave_text() const;

  // Writes one whole frame. A failure is logged at Error, and is the error, "Failed to write to
  // serial port: " with the port's error.
  asio::awaitable<Result<void>> write_frame(std::span<const std::uint8_t> frame);

  // The next bytes from the hand (valid until the next call), or how the stream ended: at the end
  // of the stream, on a read error, or once the hand has been silent for the silence limit.
  asio::awaitable<std::expected<std::span<const std::uint8_t>, StreamEnd>> read_chunk();
  // Closes the port for both halves.
  asio::awaitable<void> close();

  // The hand answered (or was just sent a request): the silence limit runs again from now.
  void heard() { deadline_ = Clock::now() + silence_limit_; }

 private:
  std::shared_ptr<DeviceRecord> record_;
  DfuLink link_;
  DfuImage image_;
  std::uint8_t slave_id_;
  Clock::duration silence_limit_;
  Clock::time_point deadline_;
  std::array<std::uint8_t, 1024> buffer_{};
};

// Starts the task that runs `procedure` over `session` to Completed or Aborted. The record owns
// the task; when it ends, the port is closed before the final state is reported, so whoever
// hears it may open the port again.
void spawn_upgrade(const asio::any_io_executor& executor, std::unique_ptr<DfuSession> session, DfuProcedure procedure);

}  // namespace vexa::orvik
