// Worker threads around an io_context, and the process-wide bridge runtime and SharedRuntime, which
// a forked child builds anew.
#include "utils/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "utils/error.hpp"
#include "utils/forks.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/logging_desktop.hpp"
#include "utils/thread_ending.hpp"

namespace vexa::utils {

namespace {

// The runtime whose worker this thread is, until it leaves run() or parks.
thread_local Runtime* t_worker_of = nullptr;

// A handler that throws must not take the worker down with it (an uncaught exception on a
// std::thread ends the process): the exception is logged and the worker goes back to run().
void run_worker(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      VEXA_LOG(log::Level::Error, log_target::kRuntime, std::string("runtime task failed: ") + e.what());
    } catch (...) {
      if (thread_is_being_ended()) throw;  // a thread being ended must unwind all the way
      VEXA_LOG(log::Level::Error, log_target::kRuntime, "runtime task failed with an unknown exception");
    }
  }
}

// The processors this thread may run on (its affinity, which taskset and cpusets narrow, and which
// the workers it starts inherit), or 0 when the kernel will not say. More workers than that only
// take turns on the same processors. The set grows until it holds every processor the kernel
// knows of: a machine with more than CPU_SETSIZE of them refuses the fixed-size set.
unsigned usable_processors() {
  for (int size = CPU_SETSIZE; size <= (1 << 20); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (set == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const bool got = sched_getaffinity(0, bytes, set) == 0;
    const int error = errno;
    const int count = got ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (got) return count > 0 ? static_cast<unsigned>(count) : 0;
    if (error != EINVAL) return 0;
  }
  return 0;
}
}  // namespace

Runtime::Runtime(unsigned threads) : context_(static_cast<int>(threads ? threads : 1)), work_(context_.get_executor()) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) {
      {
        std::lock_guard lock(left_mutex_);
        ++inside_;
      }
      workers_.emplace_back([this] {
        t_worker_of = this;
        // Also when the thread is ended by force.
        struct Leaving {
          Runtime& runtime;
          ~Leaving() { runtime.worker_left(); }
        } leaving{*this};
        run_worker(context_);
      });
    }
  } catch (const std::exception& e) {
    // Joinable threads must not be destroyed: stop and join the ones that did start.
    work_.reset();
    context_.stop();
    for (auto& t : workers_) t.join();
    breakdown(std::string("failed to build the runtime: ") + e.what());
  }
}

void Runtime::worker_left() {
  if (std::exchange(t_worker_of, nullptr) != this) return;  // parked, and so counted out already
  {
    std::lock_guard lock(left_mutex_);
    --inside_;
  }
  left_.notify_all();
}

bool Runtime::halt(std::chrono::milliseconds bound) {
  context_.stop();
  std::unique_lock lock(left_mutex_);
  return left_.wait_for(lock, bound, [this] { return inside_ == 0; });
}

void worker_parks_until_exit() {
  if (Runtime* runtime = t_worker_of) runtime->worker_left();
}

Runtime::~Runtime() {
  work_.reset();
  context_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

unsigned default_worker_count() {
  if (const char* env = std::getenv("VEXA_WORKER_THREADS")) {
    char* end = nullptr;
    long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n > 0 && n <= 1024) return static_cast<unsigned>(n);
  }
  if (unsigned n = usable_processors()) return n;
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

namespace {

// The runtimes of this process, or null until first use. Never destroyed: no static destructor may
// join workers that can still be running Python callbacks while the interpreter finalizes.
std::atomic<Runtime*> bridge_cell{nullptr};
std::atomic<std::shared_ptr<Runtime>*> shared_cell{nullptr};

// Taken to build a runtime. A spin flag rather than a mutex: a fork may copy it as taken by a
// parent thread that will never let it go there, and the child simply clears it.
std::atomic<bool> building{false};

class BuildTurn {
 public:
  BuildTurn() {
    while (building.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  ~BuildTurn() { building.store(false, std::memory_order_release); }
  BuildTurn(const BuildTurn&) = delete;
  BuildTurn& operator=(const BuildTurn&) = delete;
};

// The parent's runtimes keep their objects (their state may hold locks of parent threads, and
// handlers that the parent still owes); the child leaves them untouched and builds its own on
// first use.
void forget_the_parents_runtimes() {
  bridge_cell.store(nullptr, std::memory_order_relaxed);
  shared_cell.store(nullptr, std::memory_order_relaxed);
  building.store(false, std::memory_order_relaxed);
}

const ForkRule runtimes_rule("the bridge and shared runtimes", InChild::Reset, &forget_the_parents_runtimes);

// What `cell` holds, built by `make` under the build turn on first use. `built` runs after the
// turn, and only for the call that built it.
template <class T, class Make, class Built>
T& built_once(std::atomic<T*>& cell, Make make, Built built) {
  if (T* existing = cell.load(std::memory_order_acquire)) return *existing;
  T* made = nullptr;
  {
    BuildTurn turn;
    if (T* existing = cell.load(std::memory_order_acquire)) return *existing;
    made = make();
    cell.store(made, std::memory_order_release);
  }
  built(*made);
  return *made;
}

}  // namespace

Runtime& bridge_runtime() {
  return built_once(
      bridge_cell, [] { return new Runtime(default_worker_count()); },
      [](const Runtime& r) {
        // After the turn: the record may wait for the interpreter lock, whose holder may want a
        // runtime.
        runtime_event(log::Level::Info, log_target::kRuntime,
                      "bridge runtime started with " + std::to_string(r.worker_count()) + " worker threads");
      });
}

std::shared_ptr<Runtime> get_runtime() {
  return built_once(
      shared_cell, [] { return new std::shared_ptr<Runtime>(new Runtime(default_worker_count()), [](Runtime*) {}); },
      [](const std::shared_ptr<Runtime>&) {});
}

bool bridge_runtime_built() { return bridge_cell.load(std::memory_order_acquire) != nullptr; }

bool shared_runtime_built() { return shared_cell.load(std::memory_order_acquire) != nullptr; }

void halt_runtimes(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<Runtime*> built;
  if (Runtime* bridge = bridge_cell.load(std::memory_order_acquire)) built.push_back(bridge);
  if (std::shared_ptr<Runtime>* shared = shared_cell.load(std::memory_order_acquire)) built.push_back(shared->get());
  std::erase_if(built, [](Runtime* r) { return r->on_worker(); });
  // Both stop before either is waited for: a handler of one may be waiting for the other's.
  for (Runtime* r : built) r->context().stop();
  for (Runtime* r : built) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    r->halt(std::max(left, std::chrono::milliseconds(0)));
  }
}

}  // namespace vexa::utils
