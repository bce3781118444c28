// One-shot wake-up event: parking, waking and cancelling its single waiter.
#include "utils/oneshot.hpp"

#include "utils/error.hpp"

namespace vexa::utils {

std::shared_ptr<OneShotEvent> OneShotEvent::create() { return std::shared_ptr<OneShotEvent>(new OneShotEvent()); }

OneShotEvent::~OneShotEvent() = default;

bool OneShotEvent::set() {
  std::unique_ptr<PendingWait> op;
  {
    std::lock_guard lock(mutex_);
    if (set_) return false;
    set_ = true;
    op = std::move(pending_);
  }
  if (op) op->complete({});
  return true;
}

bool OneShotEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

void OneShotEvent::start_wait(std::unique_ptr<PendingWait> op, asio::cancellation_slot slot) {
  {
    std::lock_guard lock(mutex_);
    if (pending_) breakdown("OneShotEvent: a second waiter while one is waiting");
    if (!set_) {
      pending_ = std::move(op);
      // Installed under the lock so that a cancellation can only ever find this wait or none.
      if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{weak_from_this()});
      return;
    }
  }
  op->complete({});
}

void OneShotEvent::cancel_wait() {
  std::unique_ptr<PendingWait> op;
  {
    std::lock_guard lock(mutex_);
    op = std::move(pending_);
  }
  // Nothing pending means the wake-up won the race; its completion is already on its way.
  if (op) op->complete(asio::error::operation_aborted);
}

}  // namespace vexa::utils
