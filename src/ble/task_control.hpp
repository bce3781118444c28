// The owner's hold on a long-lived BLE task: it ends the task by closing the stream the task reads.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>

#include "ble/central.hpp"
#include "utils/oneshot.hpp"

namespace vexa::ble {

template <class T>
class StreamControl {
 public:
  // By the owner: the task drains what its stream holds, then ends. Works before the task has
  // opened its stream too.
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (stream_) stream_->close();
  }

  // By the task, once its stream is open, and again (with nullptr) when it ends.
  void attach(Stream<T>* stream) {
    {
      std::lock_guard lock(mutex_);
      stream_ = stream;
      if (stream && stopped_) stream->close();
      if (stream) return;
      ended_ = true;
    }
    ended_event_->set();
  }

  // Until the task has ended; for the one task that takes its place.
  asio::awaitable<void> ended() { return ended_event_->wait(); }

  // Neither ended nor asked to end.
  bool running() const {
    std::lock_guard lock(mutex_);
    return !ended_ && !stopped_;
  }

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  bool ended_ = false;
  Stream<T>* stream_ = nullptr;
  const std::shared_ptr<utils::OneShotEvent> ended_event_ = utils::OneShotEvent::create();
};

struct ListenerControl : StreamControl<CentralEvent> {
  explicit ListenerControl(std::string key) : adapter_key(std::move(key)) {}
  const std::string adapter_key;
};

struct NotificationControl : StreamControl<Notification> {};

}  // namespace vexa::ble
