// The interpreter's exit: what it waits for, how long, and what it says of what it left.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "ble/central.hpp"
#include "python/bridge.hpp"
#include "python/logging_bridge.hpp"
#include "python/py.hpp"
#include "utils/runtime.hpp"

namespace vexa::py {

namespace {

using Clock = std::chrono::steady_clock;

// Records made before the exit reach logging within this, once no callable runs any more.
constexpr auto kRecordsBound = std::chrono::milliseconds(2000);
// How often a wait of the exit lets a signal's handler run (Ctrl-C's KeyboardInterrupt).
constexpr auto kSignalsEvery = std::chrono::milliseconds(20);
constexpr auto kStep = std::chrono::milliseconds(1);
// A step of a wait counts for this at most towards its bound: a process that was stopped, or that
// waited for a processor, has not given the records their time.
constexpr auto kStepCountsAtMost = std::chrono::milliseconds(20);

enum class ExitWait { kDone, kTimedOut, kInterrupted };

// Waits, with the interpreter lock let go, until `done()`, or until the process has run for
// `bound` (zero: no bound). A signal's handler that raises ends the wait, its error kept set, as
// Python's own exit answers Ctrl-C while it waits for the program's threads. Called with the lock
// held, by the thread that runs the exit hook (the main thread: signals are handled there).
ExitWait wait_at_exit(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  Clock::duration counted{};
  for (;;) {
    std::optional<ExitWait> outcome;  // none: time to let the signals' handlers run
    PyThreadState* saved = PyEval_SaveThread();
    const auto look_at_signals = Clock::now() + kSignalsEvery;
    while (!outcome) {
      if (done()) {
        outcome = ExitWait::kDone;
      } else if (bound.count() > 0 && counted >= bound) {
        outcome = ExitWait::kTimedOut;
      } else {
        const auto before = Clock::now();
        if (before >= look_at_signals) break;
        std::this_thread::sleep_for(kStep);
        counted += std::min<Clock::duration>(Clock::now() - before, kStepCountsAtMost);
      }
    }
    PyEval_RestoreThread(saved);
    if (outcome) return *outcome;
    if (PyErr_CheckSignals() < 0) return ExitWait::kInterrupted;
  }
}

// Set where a KeyboardInterrupt ended a wait of the exit: the process then ends as an interrupted
// Python program does, by SIGINT.
std::atomic<bool> g_interrupted{false};

// What is left of the exit once Ctrl-C ended a wait may wait again for the user code that is still
// stuck (logging's own exit hook takes every handler's lock, a stuck handler's too): the process
// ends this long after the interrupt, wherever its exit is by then.
constexpr auto kAfterInterrupt = std::chrono::milliseconds(2000);

void write_to_stderr(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Once: the line that tells how many records the exit dropped, if any.
void tell_the_records_dropped() {
  static std::atomic<bool> told{false};
  const std::size_t dropped = records_dropped_at_exit();
  if (dropped == 0 || told.exchange(true)) return;
  write_to_stderr("vexa_device_sdk: " + std::to_string(dropped) +
                  " log records dropped at exit: logging had not taken them in time\n");
}

[[noreturn]] void end_as_interrupted() {
  tell_the_records_dropped();
  ::signal(SIGINT, SIG_DFL);
  ::kill(::getpid(), SIGINT);
  ::_exit(128 + SIGINT);
}

// Under the lock, where Ctrl-C ended a wait: what the program printed goes out now, and the process
// ends by kAfterInterrupt at the latest (or at the end of its exit, if that comes first).
void end_soon_as_interrupted() {
  g_interrupted.store(true);
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  for (const char* name : {"stdout", "stderr"}) {
    if (PyObject* stream = PySys_GetObject(name); stream && stream != Py_None) {
      if (PyObject* done = PyObject_CallMethod(stream, "flush", nullptr)) Py_DECREF(done);
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, tb);
  try {
    std::thread([] {
      Clock::duration counted{};
      while (counted < kAfterInterrupt) {
        const auto before = Clock::now();
        std::this_thread::sleep_for(kSignalsEvery);
        counted += std::min<Clock::duration>(Clock::now() - before, kSignalsEvery + kStepCountsAtMost);
      }
      end_as_interrupted();
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the end of the exit ends the process all the same.
  }
}

// The interpreter's exit hook, run after the program's own. No callable starts from here on. The
// callables that run are waited for as long as they run, as the interpreter waits for its own
// non-daemon threads; then the records made before have kRecordsBound to reach logging, and the
// records' line is closed: what it still holds is dropped and counted. Then nothing takes the
// lock, and the threads that hold it end: a handler that runs, and at most one thread behind it
// on the same handler's lock. Ctrl-C ends any of these waits. Last, the Bluetooth bus work stops,
// before exit() destroys the process's static objects: the D-Bus library destroys its own there
// while the runtime's workers go on.
PyObject* at_exit_fn(PyObject*, PyObject*) {
  // First: the waits let the lock go, and a delivery thread could otherwise take it meanwhile and
  // start its next callable.
  mark_exit_begun();
  ExitWait wait = wait_at_exit([] { return threads_taking_lock() <= records_threads_holding_the_lock(); }, {});
  if (wait != ExitWait::kInterrupted) {
    const std::uint64_t made = worker_records_made_so_far();
    wait = wait_at_exit([made] { return worker_records_done_through(made); }, kRecordsBound);
  }
  close_records_line_at_exit();
  mark_finalizing();
  if (wait != ExitWait::kInterrupted) wait = wait_at_exit([] { return threads_taking_lock() == 0; }, {});
  Py_BEGIN_ALLOW_THREADS;
  ble::halt_platform_central();
  Py_END_ALLOW_THREADS;
  if (wait == ExitWait::kInterrupted) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) end_soon_as_interrupted();
    return nullptr;  // reported by atexit as an error of its callback, as Python's own exit does
  }
  Py_RETURN_NONE;
}

PyMethodDef exit_def{"_mark_finalizing", &at_exit_fn, METH_NOARGS, nullptr};

// The last step of the interpreter's exit, before exit() destroys the process's static objects:
// the runtimes' workers would otherwise go on under that destruction, with handlers that use
// Asio's error categories and other static objects as they are destroyed. A worker stuck in a
// handler is left behind after a bound; exit goes on.
constexpr auto kWorkersHaltBound = std::chrono::seconds(2);

void halt_workers_at_exit() {
  utils::halt_runtimes(kWorkersHaltBound);
  // Python's own streams are flushed by now, and nothing of ours writes to the descriptor.
  tell_the_records_dropped();
  if (g_interrupted.load()) end_as_interrupted();  // as Python ends a program that Ctrl-C ended
}

}  // namespace

void install_exit_hook(PyObject* module) {
  (void)module;
  Ref atexit = import("atexit");
  Ref fn = Ref::check(PyCFunction_NewEx(&exit_def, nullptr, nullptr));
  Ref r = Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  // Once per process; a forked child keeps its parent's registration.
  static const bool halting_at_exit = Py_AtExit(&halt_workers_at_exit) == 0;
  (void)halting_at_exit;
}

}  // namespace vexa::py
