// One-shot wake-ups and values that a coroutine awaits and any thread (or a callback API) sets.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace vexa::utils {

// A latch that one coroutine waits on and any thread sets, once. The waiter's completion always
// runs on the waiter's own executor (posted, never inline), so `set()` may be called under a
// lock and from threads that are not the runtime's.
//
// Cancelling a wait (per-operation cancellation: terminal, partial or total) completes it with
// `asio::error::operation_aborted` and consumes nothing: the event stays as it was, and a later
// wait sees a `set()` that happened in between. Held by shared_ptr because the cancellation slot
// may outlive the wait and only keeps a weak reference.
class OneShotEvent : public std::enable_shared_from_this<OneShotEvent> {
 public:
  static std::shared_ptr<OneShotEvent> create();

  OneShotEvent(const OneShotEvent&) = delete;
  OneShotEvent& operator=(const OneShotEvent&) = delete;
  ~OneShotEvent();

  // Returns false if the event was set already.
  bool set();
  bool is_set() const;

  // Completion signature void(std::error_code). One wait at a time; a second concurrent wait is a
  // breakdown.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [self = shared_from_this()](auto handler) {
          using Handler = std::decay_t<decltype(handler)>;
          auto slot = asio::get_associated_cancellation_slot(handler);
          self->start_wait(std::make_unique<PendingWaitFor<Handler>>(std::move(handler)), slot);
        },
        token);
  }

  asio::awaitable<void> wait() { return async_wait(asio::use_awaitable); }

 private:
  OneShotEvent() = default;

  struct PendingWait {
    virtual ~PendingWait() = default;
    // Posts the handler to its executor with `ec`.
    virtual void complete(std::error_code ec) = 0;
  };

  template <class Handler>
  struct PendingWaitFor final : PendingWait {
    explicit PendingWaitFor(Handler h)
        : handler(std::move(h)),
          // Tracked work keeps a context's run() from returning while the waiter is parked here.
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

    void complete(std::error_code ec) override {
      auto ex = std::move(work);
      asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
    }

    Handler handler;
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                       asio::execution::outstanding_work.tracked))>
        work;
  };

  struct CancelWait {
    std::weak_ptr<OneShotEvent> event;
    void operator()(asio::cancellation_type type) const {
      if (type == asio::cancellation_type::none) return;
      if (auto e = event.lock()) e->cancel_wait();
    }
  };

  void start_wait(std::unique_ptr<PendingWait> op, asio::cancellation_slot slot);
  void cancel_wait();

  mutable std::mutex mutex_;
  bool set_ = false;
  std::unique_ptr<PendingWait> pending_;
};

// The receiver's outcome when every sender went away without sending.
struct OneShotClosed {
  friend bool operator==(OneShotClosed, OneShotClosed) = default;
};

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  std::size_t senders = 1;
  bool sent = false;
  bool receiver_alive = true;
  std::shared_ptr<OneShotEvent> ready = OneShotEvent::create();
};
}  // namespace detail

template <class T>
class OneShotReceiver;

// The sending side of a one-shot channel. Copyable so it fits callback APIs that copy their
// callables; the first `send` wins, and the receiver sees `OneShotClosed` once the last copy is
// gone without sending.
template <class T>
class OneShotSender {
 public:
  OneShotSender(const OneShotSender& other) : state_(other.state_) { retain(); }
  OneShotSender(OneShotSender&& other) noexcept : state_(std::move(other.state_)) {}
  OneShotSender& operator=(OneShotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneShotSender() { release(); }

  // Any thread. Returns false (and drops the value) if a value was sent already or the receiver
  // is gone.
  bool send(T value) {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sent || !state_->receiver_alive) return false;
      state_->value.emplace(std::move(value));
      state_->sent = true;
    }
    state_->ready->set();
    return true;
  }

  // False once the receiver has been dropped: nobody would see a value.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();

  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void retain() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    bool closed = false;
    {
      std::lock_guard lock(state_->mutex);
      closed = --state_->senders == 0 && !state_->sent;
    }
    if (closed) state_->ready->set();
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// The receiving side. `recv()` may be cancelled and awaited again: a cancelled receive consumes
// nothing. After a value has been received, further receives report `OneShotClosed`.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { detach(); }

  asio::awaitable<std::expected<T, OneShotClosed>> recv() {
    auto state = state_;  // the receiver object may be moved while we wait
    if (!state) co_return std::unexpected(OneShotClosed{});
    co_await state->ready->wait();
    std::lock_guard lock(state->mutex);
    if (!state->value) co_return std::unexpected(OneShotClosed{});
    T value = std::move(*state->value);
    state->value.reset();
    co_return value;
  }

  // Non-blocking: the value if it has arrived, nullopt if it has not (yet).
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();

  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

  void detach() {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped = std::move(state_->value);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace vexa::utils
