// What a fork does to each process-wide state of the SDK: the one registry of them, and the kinds
// of state that join it by their type.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vexa::utils {

// 0 in the process that loaded the SDK, one more in each child forked from it (counted right after
// the fork, before the child runs anything else). Whatever was made under an older count names
// workers, ports and tasks that belong to a parent.
unsigned fork_generation();

// What a forked child finds of one process-wide state.
enum class InChild {
  Reset,    // made anew (or emptied) before the child runs anything: what it held was the parent's
  Refused,  // kept as it was; every use of it in the child raises at once
  Closed,   // a descriptor: the child closes its copy, so the parent's file behaves as if the child did not exist
};

// One process-wide state's entry in the registry. Every static, mutex, counter, claim flag or
// descriptor that outlives a call is either one of the types below (which register themselves) or
// is registered through a ForkRule of its own, defined beside it as a static (never destroyed):
//   ForkRule rule("logging bridge's record order", InChild::Reset, &reset_order);
// `in_child` runs in a forked child, on its only thread, before anything else there; it must not
// take a lock a parent thread may have held (the child's ProcessLocks are fresh by then).
class ForkRule {
 public:
  ForkRule(const char* name, InChild what, void (*in_child)() = nullptr);
  ForkRule(const ForkRule&) = delete;
  ForkRule& operator=(const ForkRule&) = delete;

  const char* name() const { return name_; }
  InChild what() const { return what_; }

 private:
  friend struct ForkRules;
  const char* name_;
  InChild what_;
  void (*in_child_)();
  ForkRule* next_ = nullptr;
};

// The registered rules, oldest first: (name, what).
std::vector<std::pair<std::string, InChild>> fork_rules();

// The fork generation in which something was first made or used: a state the child refuses.
// Lock-free, so that it can be read where a mutex may have been copied by a fork as held by a
// parent thread. Mark it before taking any lock that guards the state, so that a fork between the
// two leaves the child either an unmarked state whose lock was free, or a refused one.
class ForkMark {
 public:
  // Marks it with this generation, unless it was marked before.
  void mark() {
    unsigned unmarked = kUnmarked;
    generation_.compare_exchange_strong(unmarked, fork_generation());
  }
  // True when it was marked in a parent of this process.
  bool from_parent() const {
    const unsigned marked = generation_.load();
    return marked != kUnmarked && marked != fork_generation();
  }

 private:
  static constexpr unsigned kUnmarked = ~0U;
  std::atomic<unsigned> generation_{kUnmarked};
};

// The lock of a state that a forked child goes on using (a callback slot, a kit buffer, the
// logging bridge's queues). Every ProcessLock is taken by the forking thread just before the fork
// and let go in both processes right after it, so no child copies one as held by a thread it does
// not have, nor the state it guards half changed. Hence the rule for its holders: nothing else is
// locked or waited for (no other lock, no interpreter lock, no I/O) while one is held, so the
// forking thread never waits long for it. Kept for the life of the process or of its owner.
class ForkLockBase {
 public:
  ForkLockBase(const ForkLockBase&) = delete;
  ForkLockBase& operator=(const ForkLockBase&) = delete;

 protected:
  ForkLockBase() = default;
  ~ForkLockBase() = default;
  // Called by the concrete lock once its mutex exists, and before it goes: no fork may take a
  // mutex that is not built yet or no more.
  void enlist();
  void delist();
  virtual void take_for_fork() = 0;
  virtual void leave_after_fork() = 0;
  virtual void fresh_in_child() = 0;

 private:
  friend struct ForkLocks;
  ForkLockBase* prev_ = nullptr;
  ForkLockBase* next_ = nullptr;
};

template <class M>
class BasicProcessLock final : public ForkLockBase {
 public:
  BasicProcessLock() { enlist(); }
  ~BasicProcessLock() { delist(); }

  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  void lock_shared() requires requires(M& m) { m.lock_shared(); }
  { mutex_.lock_shared(); }
  void unlock_shared() requires requires(M& m) { m.unlock_shared(); }
  { mutex_.unlock_shared(); }

 private:
  void take_for_fork() override { mutex_.lock(); }
  void leave_after_fork() override { mutex_.unlock(); }
  // The child's lock was taken by the thread that forked, which is the child's only thread; a
  // new one is simply unlocked.
  void fresh_in_child() override { new (&mutex_) M(); }
  M mutex_;
};

using ProcessLock = BasicProcessLock<std::mutex>;
using ProcessSharedLock = BasicProcessLock<std::shared_mutex>;

// Every ProcessLock alive, held by the thread that makes this, as the forking thread holds them,
// until this goes: a fork from another thread meanwhile waits for it. For tests that a state's
// lock is one that a fork takes. No ProcessLock may be made or dropped on this thread meanwhile.
class EveryProcessLockHeld {
 public:
  EveryProcessLockHeld();
  ~EveryProcessLockHeld();
  EveryProcessLockHeld(const EveryProcessLockHeld&) = delete;
  EveryProcessLockHeld& operator=(const EveryProcessLockHeld&) = delete;
  // Whether one of them lies within the `size` bytes at `object`.
  bool one_within(const void* object, std::size_t size) const;
};

// Descriptors the SDK opened (serial ports, TCP sockets): closed in a forked child, whose copy
// would otherwise keep the parent's port open and its connection up. O_CLOEXEC does nothing for a
// fork.
//
// open_held runs `open` (which returns a descriptor or a negative number) and registers what it
// returns; close_held unregisters `fd` and runs `close` (which closes it). The registry's lock
// covers the bookkeeping only: an open may wait for a device, and a tty's close waits for its
// output to drain (up to 30 s on a real adapter), while every fork of the process waits for that
// lock. So a fork may fall between the system call and its bookkeeping, and leave a child a copy
// that the registry never saw or has already forgotten. The registry never names a number the
// process has given to another file (a descriptor leaves it before it is closed), and whoever
// closes a shared object lets go of what a forgotten copy would hold: a port's close unlocks it,
// a connection's close shuts it down.
template <class Open>
int open_held(Open open);
template <class Close>
void close_held(int fd, Close close);

namespace detail {
ProcessLock& descriptors_lock();
void hold_descriptor_locked(int fd);
void let_go_descriptor_locked(int fd);
}  // namespace detail

template <class Open>
int open_held(Open open) {
  const int fd = open();
  if (fd >= 0) {
    std::lock_guard lock(detail::descriptors_lock());
    detail::hold_descriptor_locked(fd);
  }
  return fd;
}

template <class Close>
void close_held(int fd, Close close) {
  if (fd >= 0) {
    std::lock_guard lock(detail::descriptors_lock());
    detail::let_go_descriptor_locked(fd);
  }
  close();
}

}  // namespace vexa::utils
