// A worker pool and waiting helpers shared by the coroutine utility tests.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexa::utils::testing {

using Strand = asio::strand<asio::io_context::executor_type>;

// A stuck coroutine fails its test after this long instead of hanging the run.
inline constexpr std::chrono::seconds kStuckAfter{30};

// Spins (no sleeping, no timing) until `done` holds; false if it never does.
inline bool eventually(const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + kStuckAfter;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

template <class T>
T result_of(std::future<T>& future) {
  if (future.wait_for(kStuckAfter) != std::future_status::ready) {
    throw std::runtime_error("coroutine did not finish");
  }
  return future.get();
}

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
    return asio::co_spawn(strand(), std::move(coroutine), asio::use_future);
  }

  // Spawns on `strand` with a cancellation slot of `signal`.
  template <class T>
  std::future<T> spawn(const Strand& strand, asio::cancellation_signal& signal, asio::awaitable<T> coroutine) {
    return asio::co_spawn(strand, std::move(coroutine), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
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
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  }
  return false;
}

}  // namespace vexa::utils::testing
