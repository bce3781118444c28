// Unbounded multi-producer queue with one consuming coroutine, closed by its producer side.
#pragma once

#include <asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/oneshot.hpp"

namespace vexa::utils {

// Any thread pushes and closes; one coroutine at a time pops. The consumer parks on a fresh
// OneShotEvent whenever it finds the queue empty, so a push costs one lock and, only when the
// consumer sleeps, one wake-up. Values pushed before `close` are still delivered.
template <class T>
class AsyncQueue {
 public:
  // False (and `value` dropped) once the queue is closed.
  bool push(T value) {
    std::shared_ptr<OneShotEvent> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
      wake = std::move(wake_);
    }
    if (wake) wake->set();
    return true;
  }

  void close() {
    std::shared_ptr<OneShotEvent> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake = std::move(wake_);
    }
    if (wake) wake->set();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The next value, or nullopt once the queue is closed and empty. A cancelled pop takes nothing.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      std::shared_ptr<OneShotEvent> wake;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          std::optional<T> out(std::move(items_.front()));
          items_.pop_front();
          co_return out;
        }
        if (closed_) co_return std::nullopt;
        if (!wake_) wake_ = OneShotEvent::create();
        wake = wake_;
      }
      co_await wake->wait();
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<OneShotEvent> wake_;  // set by the next push or close
};

}  // namespace vexa::utils
