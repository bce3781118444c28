// Owned references, the interpreter-lock guard and the finalization flag: the binding layer's base.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace vexa::py {

// A Python error is already set; unwinds to the entry point, which returns null.
struct ErrorSet {};

[[noreturn]] inline void throw_error_set() { throw ErrorSet{}; }

// True once the interpreter has begun to finalize: from then on nothing takes the lock.
bool finalizing();

// True once the interpreter's exit hook has begun: from then on no callable of the program is
// started. The exit waits for a callable that is running, as for the program's own threads, and
// starts no other. Asked before each callable, under the lock.
bool exit_begun();
void mark_exit_begun();

// Once the interpreter finalizes: whether this thread holds the lock in truth, however it got it.
bool holds_lock_at_exit();

// Drops one reference. Not noexcept, nor may any frame that calls it be: the last reference runs
// Python code (a __del__), which may let the lock go, and a thread that the interpreter ends at
// exit is unwound by force from where it would take the lock back. Such a thread holds no lock
// while it unwinds, so what it still holds is left to the ending process.
inline void drop_ref(PyObject* p) noexcept(false) {
  if (!p) return;
  if (finalizing() && !holds_lock_at_exit()) return;
  Py_DECREF(p);
}

// An owned (strong) reference. Destroy only while holding the interpreter lock.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  // Steals `p`; a null `p` means a Python error is set.
  static Ref check(PyObject* p) {
    if (!p) throw_error_set();
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() noexcept(false) { drop_ref(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  PyObject* new_ref() const {
    Py_XINCREF(p_);
    return p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Sets the flag: from then on no thread takes the lock. The exit then lets every thread already on
// its way to the lock finish with it (threads_taking_lock), so that none waits for the lock once
// the interpreter finalizes: a worker that took it after that would be ended inside Asio's frames,
// which catch everything, and the process would abort.
void mark_finalizing();
// Threads between their finalization check and their release of the lock (a snapshot).
int threads_taking_lock();

// Holds the interpreter lock for its lifetime, unless the interpreter has begun to finalize:
// then it takes nothing and converts to false, and the caller must not touch Python. A take nested
// in one this thread holds is refused too (outside an entry point, where Python code runs below
// anyway): a thread that holds the lock across a run of deliveries must not start the next one.
class Gil {
 public:
  Gil();
  ~Gil();
  explicit operator bool() const { return mode_ != Mode::Refused; }
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;
  // True when this thread holds the lock through a Gil (or is inside an entry point).
  static bool held_here();

 private:
  enum class Mode { Refused, Nested, Persistent, Ensured };
  Mode mode_;
  PyGILState_STATE state_{};
};

// Lets go of the thread state that a thread the interpreter has never seen keeps between takes of
// the lock. Called by such a thread just before it ends, without the lock; nothing once the
// interpreter finalizes.
void let_go_of_thread_state();

// Marks the current thread as holding the lock for the duration of an entry point.
class EntryScope {
 public:
  EntryScope();
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
  // True while this thread runs an entry point, that is, while Python code lies below it on the
  // stack.
  static bool active_here();
};

// Releases a reference from any thread: inside an entry point, where that entry point returns
// (release_entry_references); elsewhere at once when this thread holds the lock, otherwise queued
// and released the next time some thread takes it.
void decref_later(PyObject* p);
// Releases what decref_later kept for this thread's entry point. Called where an entry point
// returns, outside its EntryScope, in a frame that lets a forced unwind pass.
void release_entry_references();
// Releases queued references; the lock must be held.
void drain_pending_decrefs();

// A reference that user code may own: a callable, a value it handed in. Dropping the last one runs
// user code (a __del__), which may let the interpreter lock go; a thread that the interpreter ends
// at exit meanwhile is unwound from inside it, and an unwind that meets a noexcept frame (a
// std::optional's destructor, whatever its element's says) ends the process. So this type never
// runs Python code where it is destroyed: it hands its reference to decref_later, which inside an
// entry point releases it where the entry point returns. Its destructor is noexcept, and it may be
// held anywhere: in a std::optional, a Slot, a container. Store every user reference as one.
class UserRef {
 public:
  UserRef() = default;
  explicit UserRef(Ref r) noexcept : p_(r.release()) {}
  UserRef(const UserRef& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }  // interpreter lock held
  UserRef(UserRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  UserRef& operator=(UserRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~UserRef() { decref_later(p_); }

  PyObject* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Small conveniences; each throws ErrorSet on failure.
Ref str(std::string_view s);
std::string to_string(PyObject* s);  // a str object -> UTF-8
std::string repr_or(PyObject* o, std::string_view fallback);
std::string type_qualname(PyObject* o);  // "<failed to extract type name>" when unreadable
Ref import(const char* name);
// callable(arg): a new reference or null with an error set.
inline PyObject* call1(PyObject* callable, PyObject* arg) {
  return PyObject_CallFunctionObjArgs(callable, arg, nullptr);
}
Ref getattr(PyObject* o, const char* name);

// A method-table entry's function, whatever its calling convention (METH_VARARGS | METH_KEYWORDS,
// METH_FASTCALL): the interpreter calls it by the flags beside it.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

}  // namespace vexa::py
