// Multi-thread Asio runtimes: the bridge runtime and SharedRuntime, built on first use (again in a
// forked child), never torn down; their workers are halted for the process's exit.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vexa::utils {

class Runtime {
 public:
  // Starts `threads` workers (at least one) that run until the process ends.
  explicit Runtime(unsigned threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }
  // True on one of this runtime's worker threads.
  bool on_worker() { return context_.get_executor().running_in_this_thread(); }

  // Stops the workers: none starts another handler, and what is queued never runs. Waits up to
  // `bound` for each worker to leave the handler it is in (one parked till the process ends
  // counts as gone); true when all have. Not from a worker of this runtime.
  bool halt(std::chrono::milliseconds bound);

 private:
  friend void worker_parks_until_exit();
  void worker_left();

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex left_mutex_;
  std::condition_variable left_;
  unsigned inside_ = 0;  // workers not yet out of run(), nor parked
  std::vector<std::thread> workers_;
};

// One worker per processor the calling thread may run on (its affinity; every logical processor when
// that cannot be read), unless VEXA_WORKER_THREADS holds a positive number.
unsigned default_worker_count();

// Runs every asynchronous Python call and the tasks those calls start. A forked child builds its
// own on first use: the parent's has no workers there.
Runtime& bridge_runtime();

// The module's own runtime for long-lived work (the BLE central); a new reference per call. Built
// anew in a forked child as the bridge runtime is.
std::shared_ptr<Runtime> get_runtime();

// True once the bridge runtime, or SharedRuntime, has been built in this process (a forked child
// counts its own only).
bool bridge_runtime_built();
bool shared_runtime_built();

// For the process's exit, once no Python code runs any more and before exit() destroys the static
// objects that handlers use (Asio's error categories, which a read's end compares with, among
// them): halts the runtimes this process built, each waiting up to `bound`.
void halt_runtimes(std::chrono::milliseconds bound);

// For a handler that waits on its worker until the process ends and touches nothing meanwhile:
// a halt does not wait for that worker.
void worker_parks_until_exit();

}  // namespace vexa::utils
