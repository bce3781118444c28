#include "utils/delivery_threads.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/forks.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::utils {

namespace {

// Long enough that a line fed steadily keeps its thread between items, short enough that a burst
// of lines does not leave its threads behind for long.
constexpr auto kIdleEnd = std::chrono::seconds(2);

using Task = std::move_only_function<void()>;

struct Threads {
  explicit Threads(unsigned generation) : generation(generation) {}
  const unsigned generation;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> tasks;   // not yet taken by a thread
  std::size_t waiting = 0;  // threads waiting for a task
  std::size_t alive = 0;
  bool told_of_limit = false;
};

std::atomic<void (*)()> g_at_end{nullptr};

// A forked child starts with none: the parent's threads are not there, and the lock may have been
// copied held. What the parent had is left, unfreed.
const ForkRule threads_rule("the delivery threads", InChild::Reset);
std::atomic<Threads*> g_threads{new Threads(fork_generation())};

Threads& threads() {
  Threads* now = g_threads.load();
  if (now->generation == fork_generation()) return *now;
  auto* fresh = new Threads(fork_generation());
  if (g_threads.compare_exchange_strong(now, fresh)) return *fresh;
  delete fresh;
  return *now;
}

void serve(Threads& all) {
  std::unique_lock lock(all.mutex);
  for (;;) {
    if (!all.tasks.empty()) {
      Task task = std::move(all.tasks.front());
      all.tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures go before the thread looks for more
      // A task that forked goes on in the child on this thread alone: the lock belongs to the
      // parent's threads there, and the child's tasks have threads of their own.
      if (all.generation != fork_generation()) return;
      lock.lock();
      continue;
    }
    ++all.waiting;
    const bool got = all.wake.wait_for(lock, kIdleEnd, [&] { return !all.tasks.empty(); });
    --all.waiting;
    if (!got) break;
  }
  --all.alive;
  lock.unlock();
  if (auto at_end = g_at_end.load()) at_end();
}

}  // namespace

void run_on_delivery_thread(Task task) {
  Threads& all = threads();
  bool start = false;
  bool tell = false;
  {
    std::lock_guard lock(all.mutex);
    all.tasks.push_back(std::move(task));
    if (all.waiting >= all.tasks.size()) {
      all.wake.notify_one();
    } else if (all.alive < kDeliveryThreadsMax) {
      ++all.alive;
      start = true;
    } else {
      tell = !std::exchange(all.told_of_limit, true);
    }
  }
  if (start) {
    try {
      std::thread([&all] { serve(all); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the task waits for one that frees up, as at the limit.
      std::lock_guard lock(all.mutex);
      --all.alive;
      tell = !std::exchange(all.told_of_limit, true);
    }
  }
  if (tell) {
    VEXA_LOG(log::Level::Warn, log_target::kRuntime,
             "Delivery threads at their limit of " + std::to_string(kDeliveryThreadsMax) +
                 ": callbacks of further sources wait for one to free up");
  }
}

std::size_t delivery_threads_alive() {
  Threads& all = threads();
  std::lock_guard lock(all.mutex);
  return all.alive;
}

void set_delivery_thread_end(void (*at_end)()) { g_at_end.store(at_end); }

}  // namespace vexa::utils
