// A worker pool and waiting helpers shared by the coroutine utility tests.
#pragma once

#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_coroutine.hpp"
#include "wait_support.hpp"

namespace vexa::utils::testing {

using Strand = asio::strand<asio::io_context::executor_type>;

using test::eventually;
using test::kStuckAfter;
using test::result_of;

// Several threads running one io_context. Coroutines run on strands of their own, the way the
// runtime is meant to be used when they can be cancelled.
class Pool {
 public:
  explicit Pool(unsigned threads = 4) : work_(context_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~Pool() {
    work_.reset();
    // Every coroutine must have finished and no parked waiter may hold work by now.
    if (!eventually([this] { return context_.stopped(); })) {
      ADD_FAILURE() << "work left on the pool at the end of the test";
      context_.stop();
    }
    for (auto& t : threads_) t.join();
  }

  Strand strand() { return asio::make_strand(context_); }
  // The pool itself, for code that spawns tasks of its own.
  asio::io_context::executor_type executor() { return context_.get_executor(); }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> coroutine) {
    return test::spawn_future(strand(), std::move(coroutine));
  }

  // Spawns on `strand` with a cancellation slot of `signal`.
  template <class T>
  std::future<T> spawn(const Strand& strand, asio::cancellation_signal& signal, asio::awaitable<T> coroutine) {
    return test::spawn_future(strand, signal.slot(), std::move(coroutine));
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Emits terminal cancellation on the strand the cancelled coroutine runs on, and returns once it
// has been emitted (the signal may be destroyed after that).
inline void cancel(const Strand& strand, asio::cancellation_signal& signal) {
  std::promise<void> emitted;
  auto done = emitted.get_future();
  asio::post(strand, [&signal, &emitted] {
    signal.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  result_of(done);
}

// True if `future` ends with the cancellation error.
template <class T>
bool ended_cancelled(std::future<T>& future) {
  try {
    result_of(future);
  } catch (const std::system_error&) {
    return test::is_aborted(std::current_exception());
  }
  return false;
}

}  // namespace vexa::utils::testing
