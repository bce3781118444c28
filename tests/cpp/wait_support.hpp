// Bounded waits shared by the C++ tests. A test waits for an event, never for a stretch of time: a
// crowded machine delays a thread by tens of milliseconds, so the only limit is one that tells a
// hang from slowness.
#pragma once

#include <asio/error.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace vexa::test {

// A wait that has not ended after this long is a hang: the test fails instead of hanging the run.
inline constexpr std::chrono::seconds kStuckAfter{60};
// The bound of a step that takes milliseconds on any machine and that a fault leaves waiting for
// ever with nothing else happening: still far beyond a crowded machine's stalls, and the fault
// fails in seconds.
inline constexpr std::chrono::seconds kQuickStepWithin{10};

// Polls `done` every millisecond until it holds, for states that nothing announces (the kernel's,
// or a task's on another thread); false if it never came. A short sleep rather than a spin: the
// threads the test waits for may share its processor.
inline bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + kStuckAfter;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The value of `future`; throws if it never comes.
template <class T>
T result_of(std::future<T>& future) {
  if (future.wait_for(kStuckAfter) != std::future_status::ready) throw std::runtime_error("task did not finish");
  return future.get();
}

// True if `e` holds Asio's cancellation error.
inline bool is_aborted(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  }
  return false;
}

}  // namespace vexa::test
