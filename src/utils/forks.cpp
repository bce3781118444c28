// The registry of process-wide states and what a fork does to each; the fork handlers that apply it.
#include "utils/forks.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace vexa::utils {

namespace {

std::atomic<unsigned> forks{0};

// Both lists are built by static constructors and first uses, so their heads are constant
// initialized. Rules are only ever added; locks come and go with their owners.
std::atomic<ForkRule*> rules_head{nullptr};

// Taken to change the list of locks, and by the forking thread from before the fork until after
// it. A spin flag: it is held only for a few pointer moves, and a child simply clears it.
std::atomic<bool> locks_busy{false};

void take_locks_list() {
  while (locks_busy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}
void leave_locks_list() { locks_busy.store(false, std::memory_order_release); }

}  // namespace

struct ForkLocks {
  static ForkLockBase*& head() {
    static ForkLockBase* first = nullptr;
    return first;
  }
  static void add(ForkLockBase* lock) {
    take_locks_list();
    lock->next_ = head();
    if (head()) head()->prev_ = lock;
    head() = lock;
    leave_locks_list();
  }
  static void remove(ForkLockBase* lock) {
    take_locks_list();
    if (lock->prev_)
      lock->prev_->next_ = lock->next_;
    else
      head() = lock->next_;
    if (lock->next_) lock->next_->prev_ = lock->prev_;
    leave_locks_list();
  }
  // Oldest first, so that every fork takes them in one order.
  static void take_all() {
    take_locks_list();
    ForkLockBase* last = head();
    while (last && last->next_) last = last->next_;
    for (ForkLockBase* l = last; l; l = l->prev_) l->take_for_fork();
  }
  static void leave_all() {
    for (ForkLockBase* l = head(); l; l = l->next_) l->leave_after_fork();
    leave_locks_list();
  }
  // The list is held.
  static bool one_within(const char* begin, std::size_t size) {
    for (ForkLockBase* l = head(); l; l = l->next_) {
      const auto* at = reinterpret_cast<const char*>(l);
      if (at >= begin && at < begin + size) return true;
    }
    return false;
  }
  static void fresh_all() {
    for (ForkLockBase* l = head(); l; l = l->next_) l->fresh_in_child();
    locks_busy.store(false, std::memory_order_relaxed);
  }
};

EveryProcessLockHeld::EveryProcessLockHeld() { ForkLocks::take_all(); }
EveryProcessLockHeld::~EveryProcessLockHeld() { ForkLocks::leave_all(); }

bool EveryProcessLockHeld::one_within(const void* object, std::size_t size) const {
  return ForkLocks::one_within(static_cast<const char*>(object), size);
}

void ForkLockBase::enlist() { ForkLocks::add(this); }
void ForkLockBase::delist() { ForkLocks::remove(this); }

ForkRule::ForkRule(const char* name, InChild what, void (*in_child)()) : name_(name), what_(what), in_child_(in_child) {
  ForkRule* head = rules_head.load(std::memory_order_relaxed);
  do {
    next_ = head;
  } while (!rules_head.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_relaxed));
}

struct ForkRules {
  // Oldest first. Runs in the child, where allocating is safe again once fork() has returned.
  static std::vector<ForkRule*> all() {
    std::vector<ForkRule*> rules;
    for (ForkRule* r = rules_head.load(std::memory_order_acquire); r; r = r->next_) rules.push_back(r);
    std::reverse(rules.begin(), rules.end());
    return rules;
  }
  static void run_in_child() {
    for (ForkRule* r : all()) {
      if (r->in_child_) r->in_child_();
    }
  }
};

std::vector<std::pair<std::string, InChild>> fork_rules() {
  std::vector<std::pair<std::string, InChild>> out;
  for (ForkRule* r : ForkRules::all()) out.emplace_back(r->name(), r->what());
  return out;
}

unsigned fork_generation() { return forks.load(std::memory_order_relaxed); }

// ----- descriptors

namespace {

std::vector<int>& held_descriptors() {
  static auto* fds = new std::vector<int>();  // never destroyed: a worker may close a port at exit
  return *fds;
}

void close_inherited_descriptors() {
  for (int fd : held_descriptors()) ::close(fd);
  held_descriptors().clear();
}

const ForkRule descriptors_rule("the ports and connections the SDK opened", InChild::Closed,
                                &close_inherited_descriptors);

}  // namespace

namespace detail {
ProcessLock& descriptors_lock() {
  static auto* lock = new ProcessLock();
  return *lock;
}
void hold_descriptor_locked(int fd) { held_descriptors().push_back(fd); }
void let_go_descriptor_locked(int fd) {
  auto& fds = held_descriptors();
  fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
}
}  // namespace detail

// ----- the handlers

namespace {

void before_fork() { ForkLocks::take_all(); }
void after_fork_in_parent() { ForkLocks::leave_all(); }

// On the child's only thread, before anything else runs there: first the count (rules compare
// generations), then fresh locks (rules may take them), then each rule.
void after_fork_in_child() {
  forks.fetch_add(1, std::memory_order_relaxed);
  ForkLocks::fresh_all();
  ForkRules::run_in_child();
}

[[maybe_unused]] const int handlers_registered =
    ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

}  // namespace vexa::utils
