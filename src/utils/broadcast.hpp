// Bounded multi-producer broadcast channel: every receiver gets every message sent after it joined.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "utils/error.hpp"
#include "utils/oneshot.hpp"

namespace vexa::utils {

// The receiver fell behind by `skipped` messages, which were dropped for it; its next receive
// returns the oldest message still held.
struct Lagged {
  std::uint64_t skipped;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
// Every sender is gone and the receiver has taken every message that was left.
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};
// try_recv only: nothing to take right now.
struct Empty {
  friend bool operator==(Empty, Empty) = default;
};

using RecvError = std::variant<Lagged, Closed>;
using TryRecvError = std::variant<Lagged, Closed, Empty>;

// "lagged by N messages", "channel closed", "channel empty": for log records.
std::string describe(const RecvError& error);
std::string describe(const TryRecvError& error);

namespace detail {

// Each message is stored once, as shared_ptr<const T>; a receiver either shares it read-only or
// copies it into a T outside the lock. A slot counts the receivers that have yet to read it and
// drops its message when that count reaches zero, so read messages are freed at once rather than
// held until the ring wraps, and nothing is held at all while there is no receiver. The last
// reader of a slot takes the slot's reference, so no message is ever destroyed under the lock.
// Slots live in a ring that grows by doubling up to the capacity and never shrinks: steady-state
// sends and receives allocate nothing while the lock is held.
template <class T>
struct BroadcastCore {
  struct Slot {
    std::shared_ptr<const T> value;
    std::size_t unread = 0;
  };

  explicit BroadcastCore(std::size_t cap) : capacity(cap) {}

  std::uint64_t tail() const { return head + count; }

  // The slot of sequence number `pos` (head <= pos < tail()).
  Slot& at(std::uint64_t pos) { return ring[static_cast<std::size_t>(pos) & (ring.size() - 1)]; }

  // Drops leading slots that every receiver has read (their messages are already gone). Called
  // with `mutex` held.
  void trim() {
    while (count != 0 && at(head).unread == 0) {
      ++head;
      --count;
    }
  }

  // Makes room for `needed` slots in one step (doubling as often as it takes); the old ring, if
  // any, comes back to be freed unlocked. Called with `mutex` held and needed <= capacity.
  std::vector<Slot> reserve(std::size_t needed) {
    if (needed <= ring.size()) return {};
    std::size_t size = ring.empty() ? 16 : ring.size() * 2;
    while (size < needed) size *= 2;
    std::vector<Slot> bigger(size);
    const std::size_t mask = bigger.size() - 1;
    for (std::uint64_t pos = head; pos < tail(); ++pos) {
      bigger[static_cast<std::size_t>(pos) & mask] = std::move(at(pos));
    }
    ring.swap(bigger);
    return bigger;
  }

  // Queues `message` for `readers` receivers at the tail, first dropping the oldest message when
  // the channel is full; the dropped message is handed back in `message`, to be freed unlocked.
  // Called with `mutex` held and room in the ring for one more slot.
  void push(std::shared_ptr<const T>& message, std::size_t readers) {
    std::shared_ptr<const T> evicted;
    if (count == capacity) {
      evicted = std::move(at(head).value);
      at(head).unread = 0;
      ++head;
      --count;
      trim();
    }
    auto& slot = at(tail());
    slot.value = std::move(message);
    slot.unread = readers;
    ++count;
    message = std::move(evicted);
  }

  std::mutex mutex;
  const std::size_t capacity;
  std::vector<Slot> ring;  // a power of two in size, or empty
  std::size_t count = 0;   // messages with sequence numbers head .. tail()-1
  std::uint64_t head = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  std::vector<std::shared_ptr<OneShotEvent>> waiters;  // receivers parked in recv()
};

}  // namespace detail

template <class T>
class BroadcastChannel {
  using Core = detail::BroadcastCore<T>;

 public:
  class Receiver;

  // The sending side. Copies share the channel; when the last copy is gone, receivers drain
  // what is left and then see `Closed`.
  class Sender {
   public:
    Sender(const Sender& other) : core_(other.core_) {
      if (core_) {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
      }
    }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(core_, other.core_);
      return *this;
    }
    ~Sender() { release(); }

    // Any thread. Returns the number of receivers the message was queued for; with none it is
    // dropped, which is not an error.
    std::size_t send(T value) { return send_shared(std::make_shared<const T>(std::move(value))); }

    // The same for a message already shared; receivers see this very object. Null is refused.
    std::size_t send_shared(std::shared_ptr<const T> message) {
      if (!core_) return 0;
      if (!message) breakdown("BroadcastChannel: send of a null message");
      // push leaves the evicted message, if any, in `message`: it is freed on return, unlocked.
      return deliver(1, [&](std::size_t readers) { core_->push(message, readers); });
    }

    // Sends every message of `messages` in order, exactly as that many send_shared calls would,
    // but in one lock round and with at most one wake-up of the parked receivers: a producer
    // that decodes many messages at once does not pay a wake-up per message. Null is refused
    // before anything is sent. `messages` is left empty, its capacity kept for reuse; what the
    // channel drops (with no receiver, or the oldest when full) is freed after the unlock.
    // Returns the number of receivers the messages were queued for (0 when there were none).
    std::size_t send_all_shared(std::vector<std::shared_ptr<const T>>& messages) {
      if (!core_) {
        messages.clear();
        return 0;
      }
      if (messages.empty()) return 0;
      for (const auto& m : messages) {
        if (!m) breakdown("BroadcastChannel: send of a null message");
      }
      // Each entry takes back what its push evicted (mostly nothing), so nothing is freed locked.
      const std::size_t receivers = deliver(messages.size(), [&](std::size_t readers) {
        for (auto& m : messages) core_->push(m, readers);
      });
      messages.clear();
      return receivers;
    }

    // A receiver that gets the messages sent from now on.
    Receiver subscribe() const {
      if (!core_) breakdown("BroadcastChannel: subscribe on a moved-from sender");
      return Receiver(core_);
    }

    // The same for every sender of one channel, and unique among live channels.
    const void* channel_id() const { return core_.get(); }

    std::size_t receiver_count() const {
      if (!core_) return 0;
      std::lock_guard lock(core_->mutex);
      return core_->receivers;
    }

   private:
    friend class BroadcastChannel;
    explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    // The locked part of a send of `incoming` messages: makes room, lets `push_all(receivers)`
    // queue them, and wakes the parked receivers once, after the unlock. With no receiver nothing
    // is queued. Returns the number of receivers.
    template <class PushAll>
    std::size_t deliver(std::size_t incoming, PushAll push_all) {
      std::vector<typename Core::Slot> old_ring;  // freed unlocked
      std::vector<std::shared_ptr<OneShotEvent>> wake;
      std::size_t receivers = 0;
      {
        std::lock_guard lock(core_->mutex);
        receivers = core_->receivers;
        if (receivers == 0) return 0;
        old_ring = core_->reserve(std::min(core_->capacity, core_->count + incoming));
        push_all(receivers);
        if (!core_->waiters.empty()) wake.swap(core_->waiters);
      }
      for (auto& w : wake) w->set();
      return receivers;
    }

    void release() {
      if (!core_) return;
      std::vector<std::shared_ptr<OneShotEvent>> wake;
      {
        std::lock_guard lock(core_->mutex);
        if (--core_->senders == 0) wake.swap(core_->waiters);
      }
      for (auto& w : wake) w->set();
      core_.reset();
    }

    std::shared_ptr<Core> core_;
  };

  // One consumer's position in the channel. Use it from one coroutine at a time, and keep it
  // alive while a recv() on it is pending.
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        core_ = std::move(other.core_);
        next_ = other.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits for the next message and shares it read-only with every other receiver: nothing is
    // copied. Cancellation (terminal, partial or total) throws std::system_error with
    // asio::error::operation_aborted and takes no message: the next receive returns the message
    // that the cancelled one would have.
    asio::awaitable<std::expected<std::shared_ptr<const T>, RecvError>> recv_shared() {
      std::shared_ptr<OneShotEvent> ready;
      for (;;) {
        Polled polled = poll(ready.get() ? &ready : nullptr);
        if (auto* message = std::get_if<std::shared_ptr<const T>>(&polled)) co_return std::move(*message);
        if (auto* lagged = std::get_if<Lagged>(&polled)) co_return std::unexpected(*lagged);
        if (std::holds_alternative<Closed>(polled)) co_return std::unexpected(Closed{});
        if (!ready) {
          // Poll once more with an event, so that registering and checking are one step.
          ready = OneShotEvent::create();
          continue;
        }
        std::error_code ec;
        co_await ready->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          forget(ready);
          throw std::system_error(ec);
        }
        ready.reset();
      }
    }

    // The same as recv_shared, with the message copied into a T of the caller's own.
    asio::awaitable<std::expected<T, RecvError>> recv() {
      auto shared = co_await recv_shared();
      if (!shared) co_return std::unexpected(shared.error());
      co_return T(**shared);
    }

    std::expected<std::shared_ptr<const T>, TryRecvError> try_recv_shared() {
      Polled polled = poll(nullptr);
      if (auto* message = std::get_if<std::shared_ptr<const T>>(&polled)) return std::move(*message);
      if (auto* lagged = std::get_if<Lagged>(&polled)) return std::unexpected(*lagged);
      if (std::holds_alternative<Closed>(polled)) return std::unexpected(Closed{});
      return std::unexpected(Empty{});
    }

// g++ 12 sees the copy of a message holding a std::variant as reading an uninitialised
// alternative (a false alarm of its variant analysis once inlined); silenced for this copy only.
// clang has no such warning and would warn of the unknown name instead.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    std::expected<T, TryRecvError> try_recv() {
      auto shared = try_recv_shared();
      if (!shared) return std::unexpected(shared.error());
      return T(**shared);
    }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

   private:
    friend class Sender;
    using Polled = std::variant<std::shared_ptr<const T>, Lagged, Closed, Empty>;

    explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {
      std::lock_guard lock(core_->mutex);
      ++core_->receivers;
      next_ = core_->tail();
    }

    // Takes the next outcome; when there is nothing yet and `ready` is given, parks it among
    // the waiters under the same lock, so no send can slip in between.
    Polled poll(std::shared_ptr<OneShotEvent>* ready) {
      if (!core_) return Closed{};  // moved from
      std::lock_guard lock(core_->mutex);
      if (next_ < core_->head) {
        Lagged lagged{core_->head - next_};
        next_ = core_->head;
        return lagged;
      }
      if (next_ < core_->tail()) {
        auto& slot = core_->at(next_++);
        // The last reader takes the slot's reference, so the message is freed by whoever drops
        // it after the unlock and never here.
        std::shared_ptr<const T> message = slot.unread == 1 ? std::move(slot.value) : slot.value;
        --slot.unread;
        core_->trim();
        return message;
      }
      if (core_->senders == 0) return Closed{};
      if (ready) core_->waiters.push_back(*ready);
      return Empty{};
    }

    void forget(const std::shared_ptr<OneShotEvent>& ready) {
      std::lock_guard lock(core_->mutex);
      auto& w = core_->waiters;
      w.erase(std::remove(w.begin(), w.end(), ready), w.end());
    }

    void release() {
      if (!core_) return;
      std::vector<std::shared_ptr<const T>> freed;  // destroyed unlocked
      {
        std::lock_guard lock(core_->mutex);
        for (std::uint64_t pos = std::max(next_, core_->head); pos < core_->tail(); ++pos) {
          auto& slot = core_->at(pos);
          if (slot.unread == 1) freed.push_back(std::move(slot.value));
          --slot.unread;
        }
        --core_->receivers;
        core_->trim();
      }
      core_.reset();
    }

    std::shared_ptr<Core> core_;
    std::uint64_t next_ = 0;
  };

  // A channel holding at most `capacity` unread messages; the first sender. Receivers come
  // from Sender::subscribe.
  static Sender create(std::size_t capacity) {
    if (capacity == 0) breakdown("BroadcastChannel: capacity must be positive");
    return Sender(std::make_shared<Core>(capacity));
  }
};

}  // namespace vexa::utils
