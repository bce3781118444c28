// First-come-first-served mutex for coroutines on a multi-thread runtime, with cancellable waits.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "utils/oneshot.hpp"

namespace vexa::utils {

// Ownership passes straight from the unlocker to the longest waiter, so a newcomer never
// overtakes the queue (try_lock fails while a hand-over is in flight).
//
// A waiter is cancelled with Asio's per-operation cancellation (co_spawn with
// bind_cancellation_slot, awaitable operators' `||`, with_timeout): it leaves the queue and
// `lock()` throws `std::system_error` with `asio::error::operation_aborted`. If the lock was
// handed to it at the same moment, it passes the lock on instead of keeping it.
//
// The mutex must outlive its guards and its pending lock() calls.
class AsyncMutex {
  struct Waiter;

 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    // Releases early; the destructor then does nothing.
    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  // A place in the line taken now, awaited later: calls made one after another are served in
  // that order even when the coroutines that await them start in another order. Dropping a
  // ticket that was never acquired leaves the line (or passes the lock on).
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)), waiter_(std::move(other.waiter_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() { abandon(); }

    // Waits for the lock; once. Throws operation_aborted when cancelled (the ticket is spent).
    asio::awaitable<Guard> acquire();
    // True until acquire() has been called.
    bool pending() const { return mutex_ != nullptr; }
    // True when the lock was held by another at the reservation, so that acquire() waits its turn.
    bool queued() const { return waiter_ != nullptr; }

   private:
    friend class AsyncMutex;
    Ticket(AsyncMutex* mutex, std::shared_ptr<Waiter> waiter) : mutex_(mutex), waiter_(std::move(waiter)) {}
    void abandon();
    AsyncMutex* mutex_;
    std::shared_ptr<Waiter> waiter_;  // null: the lock was free and is held by this ticket
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  Ticket reserve();
  std::optional<Guard> try_lock();

  // How many coroutines are queued for the lock right now (a snapshot, for diagnostics).
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::shared_ptr<OneShotEvent> ready = OneShotEvent::create();
    bool granted = false;  // guarded by mutex_
  };

  void unlock();
  // Waits for a queued waiter's turn; leaves the line or passes the lock on when cancelled.
  asio::awaitable<Guard> wait_for(std::shared_ptr<Waiter> waiter);

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vexa::utils
