// Starting coroutines from a test and taking their results: into a future, or run to their end on
// an io_context of the test's own.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <type_traits>
#include <utility>

#include "wait_support.hpp"

namespace vexa::test {

// A co_spawn completion that settles a promise itself, where the spawning executor runs it. Not
// asio::use_future: that one hands the result of a coroutine that never waited to Asio's global
// system executor, whose threads and events exit() destroys while a runtime's workers, never
// joined, may still be signalling them.
template <class T>
class SettlePromise {
 public:
  explicit SettlePromise(std::promise<T> promise) : promise_(std::move(promise)) {}

  void operator()(std::exception_ptr e) requires std::is_void_v<T> {
    if (e) {
      promise_.set_exception(e);
    } else {
      promise_.set_value();
    }
  }
  template <class V>
  void operator()(std::exception_ptr e, V&& value) requires(!std::is_void_v<T>) {
    if (e) {
      promise_.set_exception(e);
    } else {
      promise_.set_value(std::forward<V>(value));
    }
  }

 private:
  std::promise<T> promise_;
};

// Spawns `task` on `executor`; its result, or what it threw, comes through the future.
template <class T, class Executor>
std::future<T> spawn_future(const Executor& executor, asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(executor, std::move(task), SettlePromise<T>(std::move(promise)));
  return future;
}

// The same, cancelled through `slot`.
template <class T, class Executor>
std::future<T> spawn_future(const Executor& executor, asio::cancellation_slot slot, asio::awaitable<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(slot, SettlePromise<T>(std::move(promise))));
  return future;
}

// Runs `task` on `io`, on this thread, until `io` runs out of work: the task and whatever it left
// running (a timer still armed included).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto future = spawn_future(io.get_executor(), std::move(task));
  io.restart();
  io.run();
  return future.get();
}

// Runs `io`'s handlers on this thread until `done` holds; false if it never does (no work left, or
// nothing happened for kStuckAfter). For tests that act between two steps of a coroutine.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  io.restart();
  while (!done()) {
    if (io.run_one_for(kStuckAfter) == 0) return done();
  }
  return true;
}

// The same, giving up once `within` has passed in all, whatever runs meanwhile.
inline bool run_until(asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::steady_clock::duration within) {
  const auto give_up = std::chrono::steady_clock::now() + within;
  io.restart();
  while (!done()) {
    const auto left = give_up - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || io.run_one_for(left) == 0) return done();
  }
  return true;
}

}  // namespace vexa::test
