// The length limits of the four kit sensor-data buffers.
#pragma once

#include <atomic>
#include <cstddef>

namespace vexa::tutel {

inline constexpr std::size_t kDefaultBufferLimit = 1000;

// A record count; it bounds a buffer but is never used to size an allocation, since it comes
// straight from the caller.
class BufferLimit {
 public:
  // Lock-free: a buffer reads it while its own lock is held, which no other lock may join.
  std::size_t get() const { return value_.load(std::memory_order_acquire); }
  void set(std::size_t value) { value_.store(value, std::memory_order_release); }

 private:
  std::atomic<std::size_t> value_{kDefaultBufferLimit};
};

// Process-wide, created on first use and kept until the process ends.
BufferLimit& flex_buffer_limit();
BufferLimit& afe_buffer_limit();
BufferLimit& imu_buffer_limit();
BufferLimit& mag_buffer_limit();

}  // namespace vexa::tutel
