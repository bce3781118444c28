// Asynchronous mutex: queueing, hand-over on unlock, and leaving the queue on cancellation.
#include "utils/async_mutex.hpp"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <system_error>

namespace vexa::utils {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiter = std::make_shared<Waiter>();
    waiters_.push_back(waiter);
  }

  std::error_code ec;
  co_await waiter->ready->async_wait(asio::redirect_error(asio::use_awaitable, ec));

  bool owned = false;
  if (!ec) {
    // Handed over, but a cancellation may have arrived after the hand-over and before we ran.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) co_return Guard(this);
    ec = asio::error::operation_aborted;
    owned = true;
  } else {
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
  next->ready->set();
}

}  // namespace vexa::utils
