// Multi-thread Asio runtimes: the bridge runtime and SharedRuntime, built on first use (again in a
// forked child), never torn down.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <memory>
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

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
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

}  // namespace vexa::utils
