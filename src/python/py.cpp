#include "python/py.hpp"

#include "utils/forks.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vexa::py {

namespace {
std::atomic<bool> g_finalizing{false};
std::atomic<bool> g_exit_begun{false};
thread_local int tls_gil_depth = 0;
thread_local int tls_entry_depth = 0;
thread_local int tls_counted = 0;  // this thread's share of g_taking_lock (0 or 1)

utils::ProcessLock pending_mutex;  // taken around a fork: the child releases what its parent queued
std::vector<PyObject*>* pending = new std::vector<PyObject*>();  // never destroyed
std::atomic<bool> have_pending{false};
// References dropped inside an entry point: a release may run Python code (a __del__), and the
// frames of the call below it (destructors, coroutine bodies) cannot pass the unwind of a thread
// that the interpreter ends meanwhile, so they go where the entry point returns.
thread_local std::vector<PyObject*> tls_entry_releases;
}  // namespace

// Not in the limited API, though every interpreter this module loads into has it; weak, so that
// one without it still loads, and then only our own count of the lock is known.
extern "C" int PyGILState_Check(void) __attribute__((weak));

bool holds_lock_at_exit() {
  if (PyGILState_Check) return PyGILState_Check() != 0;
  return Gil::held_here();
}

// Threads between their finalization check and the release of the lock.
std::atomic<int> g_taking_lock{0};

namespace {
// A forked child has none of the parent's other threads: counted ones would keep its exit
// waiting for ever. The thread that forked stays counted if a Gil of its own counts it.
void count_no_parent_threads() { g_taking_lock.store(tls_counted, std::memory_order_relaxed); }
const utils::ForkRule taking_lock_rule("threads on their way to the interpreter lock", utils::InChild::Reset,
                                       &count_no_parent_threads);
}  // namespace

bool finalizing() { return g_finalizing.load(std::memory_order_seq_cst); }

bool exit_begun() { return g_exit_begun.load(std::memory_order_seq_cst); }
void mark_exit_begun() { g_exit_begun.store(true, std::memory_order_seq_cst); }

void mark_finalizing() { g_finalizing.store(true, std::memory_order_seq_cst); }

int threads_taking_lock() { return g_taking_lock.load(std::memory_order_seq_cst); }

// A thread the interpreter has never seen (a runtime worker) keeps one thread state for good:
// creating and deleting one per acquisition would cost more than the work it guards.
thread_local PyThreadState* tls_kept_state = nullptr;

Gil::Gil() {
  if (tls_gil_depth > 0) {
    if (finalizing() && !EntryScope::active_here()) {
      mode_ = Mode::Refused;
      return;
    }
    mode_ = Mode::Nested;
    ++tls_gil_depth;
    return;
  }
  // Counted before the check, so that the exit either sees this thread (threads_taking_lock) or
  // the check stops it.
  g_taking_lock.fetch_add(1, std::memory_order_seq_cst);
  if (finalizing()) {
    g_taking_lock.fetch_sub(1, std::memory_order_seq_cst);
    mode_ = Mode::Refused;
    return;
  }
  if (tls_kept_state) {
    PyEval_RestoreThread(tls_kept_state);
    mode_ = Mode::Persistent;
  } else if (!PyGILState_GetThisThreadState()) {
    PyGILState_Ensure();
    tls_kept_state = PyThreadState_Get();
    mode_ = Mode::Persistent;
  } else {
    state_ = PyGILState_Ensure();
    mode_ = Mode::Ensured;
  }
  ++tls_gil_depth;
  tls_counted = 1;
  drain_pending_decrefs();
}

Gil::~Gil() {
  switch (mode_) {
    case Mode::Refused: return;
    case Mode::Nested: --tls_gil_depth; return;
    case Mode::Persistent:
      --tls_gil_depth;
      PyEval_SaveThread();
      break;
    case Mode::Ensured:
      --tls_gil_depth;
      PyGILState_Release(state_);
      break;
  }
  tls_counted = 0;
  g_taking_lock.fetch_sub(1, std::memory_order_seq_cst);
}

bool Gil::held_here() { return tls_gil_depth > 0; }

void let_go_of_thread_state() {
  if (!tls_kept_state || tls_gil_depth > 0) return;
  g_taking_lock.fetch_add(1, std::memory_order_seq_cst);
  if (!finalizing()) {
    PyEval_RestoreThread(std::exchange(tls_kept_state, nullptr));
    // The state was made by the one PyGILState_Ensure that kept it: its release clears and
    // deletes it, and lets the lock go.
    PyGILState_Release(PyGILState_UNLOCKED);
  }
  g_taking_lock.fetch_sub(1, std::memory_order_seq_cst);
}

EntryScope::EntryScope() {
  ++tls_gil_depth;
  ++tls_entry_depth;
  drain_pending_decrefs();
}
EntryScope::~EntryScope() {
  --tls_entry_depth;
  --tls_gil_depth;
}
bool EntryScope::active_here() { return tls_entry_depth > 0; }

void decref_later(PyObject* p) {
  if (!p) return;
  if (tls_entry_depth > 0) {
    tls_entry_releases.push_back(p);
    return;
  }
  if (Gil::held_here()) {
    Py_DECREF(p);
    return;
  }
  if (finalizing()) return;  // the process is ending; the reference is left to it
  std::lock_guard lock(pending_mutex);
  pending->push_back(p);
  have_pending.store(true, std::memory_order_release);
}

void release_entry_references() {
  // A release may drop more (a __del__ that calls into the module queues its own and lets them go
  // on its return), so this takes the list until it stays empty.
  while (!tls_entry_releases.empty()) {
    std::vector<PyObject*> batch;
    batch.swap(tls_entry_releases);
    for (PyObject* p : batch) Py_DECREF(p);
  }
}

void drain_pending_decrefs() {
  if (!have_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(pending_mutex);
    batch.swap(*pending);
    have_pending.store(false, std::memory_order_release);
  }
  for (PyObject* p : batch) Py_DECREF(p);
}

Ref str(std::string_view s) {
  return Ref::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

std::string to_string(PyObject* s) {
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &n);
  if (!data) throw_error_set();
  return std::string(data, static_cast<std::size_t>(n));
}

std::string repr_or(PyObject* o, std::string_view fallback) {
  PyObject* r = PyObject_Repr(o);
  if (!r) {
    PyErr_Clear();
    return std::string(fallback);
  }
  Ref owned = Ref::steal(r);
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(r, &n);
  if (!data) {
    PyErr_Clear();
    return std::string(fallback);
  }
  return std::string(data, static_cast<std::size_t>(n));
}

std::string type_qualname(PyObject* o) {
  PyObject* q = PyType_GetQualName(Py_TYPE(o));
  if (!q) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  Ref owned = Ref::steal(q);
  Py_ssize_t n = 0;
  const char* data = PyUnicode_AsUTF8AndSize(q, &n);
  if (!data) {
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  return std::string(data, static_cast<std::size_t>(n));
}

Ref import(const char* name) { return Ref::check(PyImport_ImportModule(name)); }

Ref getattr(PyObject* o, const char* name) { return Ref::check(PyObject_GetAttrString(o, name)); }

}  // namespace vexa::py
