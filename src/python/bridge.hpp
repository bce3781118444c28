// The asyncio bridge: a C++20 coroutine on the bridge runtime becomes an awaitable on the
// caller's running event loop.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "python/py.hpp"
#include "utils/error.hpp"

namespace vexa::py {

// What an operation ended with, ready to become a Python object under the interpreter lock.
struct Outcome {
  // Runs under the lock on a worker; returns a new reference, or null with an error set.
  std::move_only_function<PyObject*()> make_value;
  std::string error;  // RuntimeError text when make_value is empty

  static Outcome value(std::move_only_function<PyObject*()> f) { return Outcome{std::move(f), {}}; }
  static Outcome failure(std::string message) { return Outcome{{}, std::move(message)}; }
};

// Where an operation begins. By default it runs on the calling thread, under the caller's
// interpreter lock, up to its first wait (for a Modbus call: the request written and the read of
// the reply started), and a worker takes it on from there: handing the start to a worker would
// cost a thread wake-up on every call. An operation whose start blocks in the kernel (opening or
// closing a port) begins on a worker instead, so that it never stalls the event loop.
enum class StartOn { Caller, Worker };

// What undoes an operation whose future was cancelled, beyond Asio's cancellation: run once, on
// the loop's thread, by the future's cancel() itself (the done-callback, which the loop runs only
// later, is the fallback), so before any code that awaits the future resumes; it must neither wait
// nor call Python.
using CallOff = std::move_only_function<void()>;

// Spawns `op` on the bridge runtime and returns a new asyncio future of the running loop.
// Cancelling the future runs `call_off` and cancels the operation. Throws ErrorSet when no loop
// is running; whatever `op` throws, even before its first wait, ends up in the future.
PyObject* spawn_outcome(asio::awaitable<Outcome> op, StartOn start = StartOn::Caller, CallOff call_off = {});

namespace detail {
template <class T, class Conv>
asio::awaitable<Outcome> to_outcome(asio::awaitable<Result<T>> op, Conv to_python) {
  Result<T> r = co_await std::move(op);
  if (!r) co_return Outcome::failure(std::move(r.error().message));
  if constexpr (std::is_void_v<T>) {
    co_return Outcome::value([] { return PyTuple_New(0); });
  } else {
    co_return Outcome::value(
        [v = std::move(*r), conv = std::move(to_python)]() mutable -> PyObject* { return conv(std::move(v)); });
  }
}
}  // namespace detail

// An operation without a value resolves to (); a failure raises RuntimeError with its message;
// a breakdown raises the bridge's panic exception.
template <class T, class Conv>
PyObject* spawn(asio::awaitable<Result<T>> op, Conv to_python, StartOn start = StartOn::Caller, CallOff call_off = {}) {
  return spawn_outcome(detail::to_outcome<T, Conv>(std::move(op), std::move(to_python)), start, std::move(call_off));
}

inline PyObject* spawn(asio::awaitable<Result<void>> op, StartOn start = StartOn::Caller, CallOff call_off = {}) {
  return spawn(
      std::move(op), [] { return static_cast<PyObject*>(nullptr); }, start, std::move(call_off));
}

// Registers the interpreter-exit hook that stops every path from taking the lock, and the
// Bluetooth bus work before the process's static objects go; and, for the interpreter's very end,
// the halt of the runtimes' workers.
void install_exit_hook(PyObject* module);

}  // namespace vexa::py
