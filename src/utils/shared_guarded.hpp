// A value shared by reference count behind one first-come-first-served asynchronous lock.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "utils/async_guarded.hpp"
#include "utils/async_mutex.hpp"

namespace vexa::utils {

// Copying the handle is cloning it: every copy keeps the value alive, and the value ends with the
// last copy. All access goes through lock(), so the operations of one holder's users never
// interleave.
template <class T>
class SharedGuarded {
  using State = AsyncGuarded<T>;

 public:
  // Holds the lock and a clone of the handle, so the value outlives the lock whatever happens to
  // the other holders meanwhile.
  class Locked {
   public:
    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }

   private:
    friend class SharedGuarded;
    Locked(std::shared_ptr<State> state, AsyncMutex::Guard guard)
        : state_(std::move(state)), guard_(std::move(guard)) {}
    // Declared first so it is destroyed last: the guard unlocks a mutex the state owns.
    std::shared_ptr<State> state_;
    AsyncMutex::Guard guard_;
  };

  explicit SharedGuarded(T value) : state_(std::make_shared<State>(std::move(value))) {}

  // Waits in line. Cancelling the wait leaves the line (see AsyncMutex). A handle made by
  // reserved() waits at the place it took then, once.
  asio::awaitable<Locked> lock() const {
    // The clone is taken before the wait so the value cannot end while this caller queues.
    std::shared_ptr<State> state = state_;
    if (reservation_ && reservation_->pending()) {
      auto guard = co_await reservation_->acquire();
      co_return Locked(std::move(state), std::move(guard));
    }
    auto guard = co_await state->mutex.lock();
    co_return Locked(std::move(state), std::move(guard));
  }

  // A clone that has taken its place in the line now: Python methods reserve when called, so
  // calls through one object are served in the order they were made, whichever of their
  // coroutines reaches the lock first.
  SharedGuarded reserved() const {
    SharedGuarded copy(*this);
    copy.reservation_ = std::make_shared<AsyncMutex::Ticket>(state_->mutex.reserve());
    return copy;
  }

  // A member fixed when the value was made and never written since (a port's name), read without
  // waiting in the line.
  template <class M>
  const M& fixed(M T::*member) const {
    return state_->value.*member;
  }

  // A clone without a place in the line, for one who takes a place of its own later.
  SharedGuarded unreserved() const {
    SharedGuarded copy(*this);
    copy.reservation_.reset();
    return copy;
  }

  std::optional<Locked> try_lock() const {
    auto guard = state_->mutex.try_lock();
    if (!guard) return std::nullopt;
    return Locked(state_, std::move(*guard));
  }

  // Holders of the value right now, running operations included (a snapshot, for tests).
  long use_count() const { return state_.use_count(); }
  // Operations queued for the lock right now (a snapshot, for tests).
  std::size_t waiting() const { return state_->mutex.waiting(); }

 private:
  std::shared_ptr<State> state_;
  // Shared by the copies of a reserved handle; the first lock() spends it.
  std::shared_ptr<AsyncMutex::Ticket> reservation_;
};

}  // namespace vexa::utils
