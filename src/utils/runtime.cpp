// Worker threads around an io_context, and the process-wide bridge runtime and SharedRuntime.
#include "utils/runtime.hpp"

#include <cxxabi.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

#include "utils/error.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/logging_desktop.hpp"

namespace vexa::utils {

namespace {

// A handler that throws must not take the worker down with it (an uncaught exception on a
// std::thread ends the process): the exception is logged and the worker goes back to run().
void run_worker(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      VEXA_LOG(log::Level::Error, log_target::kRuntime, std::string("runtime task failed: ") + e.what());
    } catch (const abi::__forced_unwind&) {
      throw;  // a thread being ended (pthread_exit) must unwind all the way
    } catch (...) {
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
      workers_.emplace_back([this] { run_worker(context_); });
    }
  } catch (const std::exception& e) {
    // Joinable threads must not be destroyed: stop and join the ones that did start.
    work_.reset();
    context_.stop();
    for (auto& t : workers_) t.join();
    breakdown(std::string("failed to build the runtime: ") + e.what());
  }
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

Runtime& bridge_runtime() {
  // Deliberately leaked: no static destructor may join workers that can still be running Python
  // callbacks while the interpreter finalizes.
  static Runtime* runtime = [] {
    auto* r = new Runtime(default_worker_count());
    runtime_event(log::Level::Info, log_target::kRuntime,
                  "bridge runtime started with " + std::to_string(r->worker_count()) + " worker threads");
    return r;
  }();
  return *runtime;
}

namespace {
std::once_flag shared_once;
std::shared_ptr<Runtime>* shared_cell = nullptr;
std::atomic<bool> shared_built{false};
}  // namespace

std::shared_ptr<Runtime> get_runtime() {
  std::call_once(shared_once, [] {
    shared_cell = new std::shared_ptr<Runtime>(new Runtime(default_worker_count()), [](Runtime*) {});
    shared_built.store(true, std::memory_order_release);
  });
  return *shared_cell;
}

bool shared_runtime_built() { return shared_built.load(std::memory_order_acquire); }

}  // namespace vexa::utils
