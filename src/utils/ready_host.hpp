// Reads completed on the thread that waits anyway: an event loop's thread can watch a port for the
// operations it starts, so that their replies are read and handled there, without a worker.
#pragma once

#include <memory>
#include <utility>

namespace vexa::utils {

class ReadyHost;

// What a host tells about a descriptor it watches for the waiter.
class ReadyWaiter {
 public:
  virtual ~ReadyWaiter() = default;
  // On the host's thread: the descriptor may have bytes to read (it may also have none by now).
  virtual void ready(const ReadyHost& host) = 0;
  // Any thread: the host watches nothing any more; a read parked with it must go another way.
  virtual void host_gone(const ReadyHost& host) = 0;
};

// A thread that waits for descriptors on behalf of the operations whose turns it runs.
class ReadyHost {
 public:
  virtual ~ReadyHost() = default;
  // On the host's thread: from now on `waiter` hears when `fd` may have bytes to read, until
  // forget(fd). Edge-triggered: it is told once per arrival, whether or not a read is waiting.
  // False when this host cannot watch it (it is closed, or the descriptor cannot be watched).
  virtual bool watch(int fd, std::weak_ptr<ReadyWaiter> waiter) = 0;
  // Any thread, before `fd` is closed: stop watching it.
  virtual void forget(int fd) = 0;
};

namespace detail {
inline thread_local std::shared_ptr<ReadyHost>* t_ready_host = nullptr;
}  // namespace detail

// The host whose operation turns this thread runs now, or null: a read started now may wait with
// it instead of on a worker.
inline std::shared_ptr<ReadyHost> current_ready_host() {
  return detail::t_ready_host ? *detail::t_ready_host : nullptr;
}

// While alive, `host` is this thread's current host (none, when null). Scopes nest.
class ReadyHostHere {
 public:
  explicit ReadyHostHere(std::shared_ptr<ReadyHost> host)
      : host_(std::move(host)), saved_(std::exchange(detail::t_ready_host, &host_)) {}
  ~ReadyHostHere() { detail::t_ready_host = saved_; }
  ReadyHostHere(const ReadyHostHere&) = delete;
  ReadyHostHere& operator=(const ReadyHostHere&) = delete;

 private:
  std::shared_ptr<ReadyHost> host_;
  std::shared_ptr<ReadyHost>* saved_;
};

}  // namespace vexa::utils
