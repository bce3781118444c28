// The length limits of the four kit sensor-data buffers, each behind its own lock.
#pragma once

#include <cstddef>
#include <mutex>

namespace vexa::tutel {

inline constexpr std::size_t kDefaultBufferLimit = 1000;

// A record count; it bounds a buffer but is never used to size an allocation, since it comes
// straight from the caller.
class BufferLimit {
 public:
  std::size_t get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::size_t value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t value_ = kDefaultBufferLimit;
};

// Process-wide, created on first use and kept until the process ends.
BufferLimit& flex_buffer_limit();
BufferLimit& afe_buffer_limit();
BufferLimit& imu_buffer_limit();
BufferLimit& mag_buffer_limit();

}  // namespace vexa::tutel
