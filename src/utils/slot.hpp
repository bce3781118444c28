// A process-wide holder of one callback value behind its own lock.
#pragma once

#include <mutex>

#include <optional>
#include <utility>
#include "utils/forks.hpp"

namespace vexa::utils {

// The lock is held only to read or swap the value, never while it is used, so a callback may
// replace its own slot. Values leave the slot by copy or swap; the caller destroys them after
// the lock is released (destroying one may run code that touches the slot again).
template <class T>
class Slot {
 public:
  // Stores `value` and hands back what was stored before.
  std::optional<T> replace(T value) {
    std::optional<T> old(std::move(value));
    std::lock_guard lock(mutex_);
    value_.swap(old);
    return old;
  }

  // Empties the slot and hands back what was stored.
  std::optional<T> take() {
    std::optional<T> old;
    std::lock_guard lock(mutex_);
    value_.swap(old);
    return old;
  }

  bool occupied() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  // Taken around a fork: a child keeps the callbacks its parent set.
  mutable ProcessLock mutex_;
  std::optional<T> value_;
};

}  // namespace vexa::utils
