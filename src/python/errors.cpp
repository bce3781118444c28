/*
 * Moves failures between C++ exceptions and Python's error indicator. Code that fails sets the
 * indicator and throws ErrorSet to unwind, and the entry-point guard calls
 * set_error_from_current_exception() to settle which Python error remains. Chaining takes the
 * pending error out as an object, builds the new exception with the indicator clear, and attaches
 * the old one as its cause. All of it needs the interpreter lock.
 */
#include "python/errors.hpp"

#include <new>

namespace vexa::py {

namespace {
PyObject* make_exception_type(const char* name, PyObject* base, const char* doc) {
  PyObject* t = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (!t) {
    PyErr_Print();
    std::terminate();
  }
  return t;
}
}  // namespace

PyObject* panic_type() {
  // Built under the interpreter lock on first use; kept for the life of the process.
  static PyObject* type =
      make_exception_type("vexa_device_sdk.Breakdown", PyExc_BaseException,
                          "An operation of the SDK broke down (a failed assertion or an impossible value).");
  return type;
}

PyObject* async_panic_type() {
  static PyObject* type = make_exception_type("vexa_device_sdk.AsyncBreakdown", PyExc_Exception,
                                              "An asynchronous operation of the SDK broke down.");
  return type;
}

void set_error(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  // When the text cannot be made, for example from invalid UTF-8, the error of that attempt stays
  // pending in place of the requested one.
  if (!text) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void raise(PyObject* type, std::string_view message) {
  set_error(type, message);
  throw_error_set();
}

Ref fetch_error() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return Ref();
  // The fetched value may be null or a bare argument rather than an exception; normalizing makes
  // it an instance, to which the traceback can be attached.
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

std::string error_text(PyObject* error) {
  if (!error) return {};
  Ref s = Ref::steal(PyObject_Str(error));
  if (!s) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t n = 0;
  const char* d = PyUnicode_AsUTF8AndSize(s.get(), &n);
  if (!d) {
    PyErr_Clear();
    return {};
  }
  return std::string(d, static_cast<std::size_t>(n));
}

PyObject* new_exception(PyObject* type, std::string_view message) {
  Ref msg = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  return msg ? call1(type, msg.get()) : nullptr;
}

void set_error_caused_by(Ref cause, PyObject* type, std::string_view message) {
  PyObject* outer = new_exception(type, message);
  // If the new exception cannot be made, the error from making it is left pending and the cause is
  // dropped.
  if (!outer) return;
  if (cause) PyException_SetCause(outer, cause.release());  // steals the reference
  PyErr_SetObject(type, outer);
  Py_DECREF(outer);
}

// Needs a pending error. For the parameter "value", a TypeError "bad type" becomes "argument
// 'value': bad type".
void prefix_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  Ref cause = fetch_error();
  const std::string text = std::string("argument '") + name + "': " + error_text(cause.get());
  set_error_caused_by(std::move(cause), PyExc_TypeError, text);
}

void set_error_from_current_exception() {
  // Tested first because the catch-all below would otherwise swallow the forced unwind of an
  // ending thread.
  if (utils::thread_is_being_ended()) throw;
  try {
    // Rethrowing lets the handlers sort the exception by type. bad_alloc has to come before
    // std::exception, its base, or running out of memory would be reported as a breakdown instead
    // of MemoryError.
    throw;
  } catch (const ErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  } catch (const Breakdown& b) {
    set_error(panic_type(), b.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_error(panic_type(), e.what());
  } catch (...) {
    set_error(panic_type(), "unknown C++ exception");
  }
}

}  // namespace vexa::py
