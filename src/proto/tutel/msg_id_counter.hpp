// The message ids of the app's kit requests: one process-wide counter, shared by every device.
#pragma once

#include <atomic>
#include <cstdint>

namespace vexa::proto::tutel {

class TutelMsgIdCounter {
 public:
  explicit TutelMsgIdCounter(std::uint32_t first = 1) : next_(first) {}
  TutelMsgIdCounter(const TutelMsgIdCounter&) = delete;
  TutelMsgIdCounter& operator=(const TutelMsgIdCounter&) = delete;

  // The next id, lock-free. After 4294967295 it wraps to 1: an id of 0 is the field's default,
  // which the encoding leaves out, so the request would go without any id.
  std::uint32_t next() noexcept {
    std::uint32_t id = next_.fetch_add(1, std::memory_order_relaxed);
    while (id == 0) id = next_.fetch_add(1, std::memory_order_relaxed);
    return id;
  }

 private:
  std::atomic<std::uint32_t> next_;
};

// The process's counter, starting at 1 on first use.
TutelMsgIdCounter& tutel_msg_id_counter();

}  // namespace vexa::proto::tutel
