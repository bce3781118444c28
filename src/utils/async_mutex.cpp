// Asynchronous mutex: queueing, hand-over on unlock, and leaving the queue on cancellation.
#include "utils/async_mutex.hpp"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <system_error>

#include "utils/error.hpp"

namespace vexa::utils {

// The place in line is taken when this coroutine first runs, not when lock() is called; a caller
// that needs the order of its calls uses reserve().
asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  Ticket ticket = reserve();
  co_return co_await ticket.acquire();
}

// The test of `locked_` and the queueing happen under one hold of `mutex_`, so an unlock cannot
// slip between them and miss the new waiter.
AsyncMutex::Ticket AsyncMutex::reserve() {
  std::lock_guard lock(mutex_);
  if (!locked_) {
    locked_ = true;
    return Ticket(this, nullptr);
  }
  auto waiter = std::make_shared<Waiter>();
  waiters_.push_back(waiter);
  return Ticket(this, std::move(waiter));
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::Ticket::acquire() {
  // Emptying the ticket first makes its destructor do nothing: from here the Guard or wait_for
  // answers for the lock or the queue entry.
  AsyncMutex* mutex = std::exchange(mutex_, nullptr);
  if (!mutex) breakdown("a lock ticket was acquired twice");
  std::shared_ptr<Waiter> waiter = std::move(waiter_);
  if (!waiter) co_return Guard(mutex);
  co_return co_await mutex->wait_for(std::move(waiter));
}

void AsyncMutex::Ticket::abandon() {
  AsyncMutex* mutex = std::exchange(mutex_, nullptr);
  if (!mutex) return;
  if (!waiter_) {
    mutex->unlock();
    return;
  }
  bool owned = false;
  {
    std::lock_guard lock(mutex->mutex_);
    owned = waiter_->granted;
    if (!owned) {
      auto it = std::find(mutex->waiters_.begin(), mutex->waiters_.end(), waiter_);
      if (it != mutex->waiters_.end()) mutex->waiters_.erase(it);
    }
  }
  // Called after the block because unlock() takes the same non-recursive `mutex_`.
  if (owned) mutex->unlock();
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::wait_for(std::shared_ptr<Waiter> waiter) {
  std::error_code ec;
  // redirect_error puts a cancellation into `ec` instead of throwing, so the queue entry can be
  // dealt with before the exception leaves.
  co_await waiter->ready->async_wait(asio::redirect_error(asio::use_awaitable, ec));

  bool owned = false;
  if (!ec) {
    // Handed over, but a cancellation may have arrived after the hand-over and before we ran.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) co_return Guard(this);
    ec = asio::error::operation_aborted;
    owned = true;
  } else {
    // unlock() may have picked this waiter just as the wait was cancelled. `granted`, read under
    // `mutex_`, settles it: either the entry is still queued and is removed, or the lock is ours
    // to pass on.
    std::lock_guard lock(mutex_);
    owned = waiter->granted;
    if (!owned) {
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it != waiters_.end()) waiters_.erase(it);
    }
  }
  if (owned) unlock();  // the lock reached us while we were being cancelled: pass it on
  throw std::system_error(ec);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;  // locked_ stays true: ownership moves without a gap
  }
  // Signalled after `mutex_` is released, so a waiter that resumes at once does not run into it;
  // `next` keeps the popped waiter alive until then.
  next->ready->set();
}

}  // namespace vexa::utils
