// Python exceptions of the binding layer: the two panic classes, fetching and chaining errors, and
// the entry-point guard.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "python/logging_bridge.hpp"
#include "python/py.hpp"
#include "utils/error.hpp"
#include "utils/thread_ending.hpp"

namespace vexa::py {

// Raised by a synchronous call that breaks down; derives from BaseException.
PyObject* panic_type();
// Raised by an awaitable whose operation broke down; derives from Exception.
PyObject* async_panic_type();

// Sets `type(message)` as the current Python error.
void set_error(PyObject* type, std::string_view message);
[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] inline void raise_type_error(std::string_view m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_runtime_error(std::string_view m) { raise(PyExc_RuntimeError, m); }

// The pending error as one normalized exception object with its traceback attached; the error
// indicator is cleared. Empty when no error is pending. Every fetch of a Python error goes here.
Ref fetch_error();
// str(error), or "" when it cannot be had; whatever that raises is cleared.
std::string error_text(PyObject* error);
// A new exception object type(message), or null with the error of making it set.
PyObject* new_exception(PyObject* type, std::string_view message);
// Sets type(message) as the pending error, with `cause` (which may be empty) as its cause. Every
// chained error goes here.
void set_error_caused_by(Ref cause, PyObject* type, std::string_view message);
// Replaces the pending error with type(message) caused by it.
inline void chain_error(PyObject* type, std::string_view message) { set_error_caused_by(fetch_error(), type, message); }

// Replaces a pending TypeError with TypeError("argument '<name>': <message>") caused by it;
// other pending errors are left as they are.
void prefix_argument_error(const char* name);

// Translates the exception in flight into a Python error. Call inside a catch block.
void set_error_from_current_exception();

// Runs an entry point's body: a C++ failure becomes a Python error and `on_error` is returned.
// A thread that the interpreter ends at exit is unwound by force from wherever it takes the lock
// back; that unwind passes through, and nothing is built for it (the lock is not held then).
template <class F, class R = std::invoke_result_t<F>>
R guarded(F&& body, R on_error) {
  R result = on_error;
  {
    EntryScope scope;
    try {
      result = std::forward<F>(body)();
    } catch (...) {
      if (utils::thread_is_being_ended()) throw;
      set_error_from_current_exception();
      result = on_error;
    }
  }
  release_entry_references();
  // The records of the call reach Python here rather than deep in the call's own frames, which
  // (coroutine bodies, destructors, Asio's handlers) cannot pass the unwind of a handler's thread.
  if (!hand_over_entry_records() && result != on_error) {
    if constexpr (std::is_same_v<R, PyObject*>) Py_XDECREF(result);
    result = on_error;
  }
  return result;
}

template <class F>
PyObject* guarded(F&& body) {
  return guarded(std::forward<F>(body), static_cast<PyObject*>(nullptr));
}

// Where the EntryScope of a release (an object's dealloc, a capsule's destructor) has ended: what
// it dropped goes, then its records, as where an entry point returns; nothing is raised.
inline void finish_entry_in_dealloc() {
  release_entry_references();
  hand_over_records_in_dealloc();
}

}  // namespace vexa::py
