#include "utils/delivery_threads.hpp"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "utils/forks.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace vexa::utils {

namespace {

// Long enough that a line fed steadily keeps its thread between items, short enough that a burst
// of lines does not leave its threads behind for long.
constexpr auto kIdleEnd = std::chrono::seconds(2);

// A refused start is tried again after this, doubling up to the last: a process limit is usually
// a moment's, and a retry costs a timer on a worker.
constexpr std::chrono::milliseconds kFirstRetry{10};
constexpr std::chrono::milliseconds kLastRetry{1000};

using Task = std::move_only_function<void()>;

std::size_t from_env(const char* name, std::size_t otherwise) {
  const char* text = std::getenv(name);
  if (!text || !*text) return otherwise;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  return end && *end == '\0' ? static_cast<std::size_t>(n) : otherwise;
}

std::atomic<std::size_t>& callables_max() {
  static std::atomic<std::size_t> max{[] {
    const std::size_t n = from_env("VEXA_TEST_DELIVERY_THREADS_MAX", kDeliveryThreadsMax);
    return n > 0 ? n : kDeliveryThreadsMax;
  }()};
  return max;
}

std::atomic<std::size_t>& starts_to_fail() {
  static std::atomic<std::size_t> count{from_env("VEXA_TEST_DELIVERY_THREAD_START_FAILURES", 0)};
  return count;
}

bool a_start_fails_now() {
  std::size_t left = starts_to_fail().load();
  while (left > 0) {
    if (starts_to_fail().compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

struct Threads {
  explicit Threads(DeliveryPool pool) : pool(pool) {}
  const DeliveryPool pool;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> tasks;   // not yet taken by a thread
  std::size_t waiting = 0;  // threads waiting for a task
  std::size_t alive = 0;
  bool told_of_limit = false;
  bool told_of_failed_start = false;  // since a thread last started
  bool retry_armed = false;
  std::chrono::milliseconds next_retry = kFirstRetry;

  std::size_t max() const {
    return pool == DeliveryPool::kCallables ? callables_max().load() : std::numeric_limits<std::size_t>::max();
  }
};

struct Pools {
  explicit Pools(unsigned generation) : generation(generation) {}
  const unsigned generation;
  Threads callables{DeliveryPool::kCallables};
  Threads records{DeliveryPool::kRecords};
  Threads& of(DeliveryPool pool) { return pool == DeliveryPool::kCallables ? callables : records; }
};

std::atomic<void (*)()> g_at_end{nullptr};

// A forked child starts with none: the parent's threads are not there, and the locks may have been
// copied held. What the parent had is left, unfreed (a retry of the parent's may still name it).
const ForkRule threads_rule("the delivery threads", InChild::Reset);
std::atomic<Pools*> g_pools{new Pools(fork_generation())};

Pools& pools() {
  Pools* now = g_pools.load();
  if (now->generation == fork_generation()) return *now;
  auto* fresh = new Pools(fork_generation());
  if (g_pools.compare_exchange_strong(now, fresh)) return *fresh;
  delete fresh;
  return *now;
}

bool current(const Threads& all) { return &pools().of(all.pool) == &all; }

void serve(Threads& all, unsigned generation) {
  std::unique_lock lock(all.mutex);
  all.told_of_failed_start = false;
  all.next_retry = kFirstRetry;
  for (;;) {
    if (!all.tasks.empty()) {
      Task task = std::move(all.tasks.front());
      all.tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // its captures go before the thread looks for more
      // A task that forked goes on in the child on this thread alone: the lock belongs to the
      // parent's threads there, and the child's tasks have threads of their own.
      if (generation != fork_generation()) return;
      lock.lock();
      continue;
    }
    ++all.waiting;
    const bool got = all.wake.wait_for(lock, kIdleEnd, [&] { return !all.tasks.empty(); });
    --all.waiting;
    if (!got) break;
  }
  --all.alive;
  all.told_of_limit = false;  // a limit met again is told again
  lock.unlock();
  if (auto at_end = g_at_end.load()) at_end();
}

void start_thread(Threads& all);

// A start that was refused is tried again on a timer, so that a task already queued is run once
// threads can be made again, whether or not any other task comes.
void retry_later(Threads& all, std::chrono::milliseconds after) {
  try {
    auto timer = std::make_shared<asio::steady_timer>(bridge_runtime().context(), after);
    timer->async_wait([timer, &all](const std::error_code&) {
      if (!current(all)) return;  // the parent's, in a forked child
      bool start = false;
      {
        std::lock_guard lock(all.mutex);
        all.retry_armed = false;
        if (all.tasks.size() > all.waiting && all.alive < all.max()) {
          ++all.alive;
          start = true;
        }
      }
      if (start) start_thread(all);
    });
  } catch (const std::exception&) {
    // No timer to be had either: the next task tries again.
    std::lock_guard lock(all.mutex);
    all.retry_armed = false;
  }
}

// Starts a thread for `all`, whose count of the living already has it.
void start_thread(Threads& all) {
  std::string why;
  try {
    if (a_start_fails_now()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread creation refused for a test");
    }
    std::thread([&all, generation = fork_generation()] { serve(all, generation); }).detach();
    return;
  } catch (const std::system_error& e) {
    why = e.what();
  }
  bool tell = false;
  bool arm = false;
  std::chrono::milliseconds after{};
  {
    std::lock_guard lock(all.mutex);
    --all.alive;
    tell = !std::exchange(all.told_of_failed_start, true);
    arm = !std::exchange(all.retry_armed, true);
    after = all.next_retry;
    all.next_retry = std::min(all.next_retry * 2, kLastRetry);
  }
  if (tell) {
    VEXA_LOG(log::Level::Warn, log_target::kRuntime,
             "A delivery thread failed to start (" + why + "): its deliveries wait, and the start is tried again");
  }
  if (arm) retry_later(all, after);
}

}  // namespace

void run_on_delivery_thread(Task task, DeliveryPool pool) {
  Threads& all = pools().of(pool);
  bool start = false;
  bool tell = false;
  std::size_t max = 0;
  {
    std::lock_guard lock(all.mutex);
    all.tasks.push_back(std::move(task));
    max = all.max();
    if (all.waiting >= all.tasks.size()) {
      all.wake.notify_one();
    } else if (all.alive < max) {
      ++all.alive;
      start = true;
    } else {
      tell = !std::exchange(all.told_of_limit, true);
    }
  }
  if (start) start_thread(all);
  if (tell) {
    VEXA_LOG(log::Level::Warn, log_target::kRuntime,
             "Delivery threads at their limit of " + std::to_string(max) +
                 ": callbacks of further sources wait for one to free up");
  }
}

std::size_t delivery_threads_alive(DeliveryPool pool) {
  Threads& all = pools().of(pool);
  std::lock_guard lock(all.mutex);
  return all.alive;
}

void set_delivery_thread_end(void (*at_end)()) { g_at_end.store(at_end); }

void set_delivery_threads_max_for_tests(std::size_t max) { callables_max().store(max > 0 ? max : kDeliveryThreadsMax); }

void fail_delivery_thread_starts_for_tests(std::size_t count) { starts_to_fail().store(count); }

}  // namespace vexa::utils
