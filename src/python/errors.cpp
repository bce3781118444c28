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
  static PyObject* type = make_exception_type(
      "vexa_device_sdk.Breakdown", PyExc_BaseException,
      "An operation of the SDK broke down (a failed assertion or an impossible value).");
  return type;
}

PyObject* async_panic_type() {
  static PyObject* type = make_exception_type(
      "vexa_device_sdk.AsyncBreakdown", PyExc_Exception,
      "An asynchronous operation of the SDK broke down.");
  return type;
}

void set_error(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (!text) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void raise(PyObject* type, std::string_view message) {
  set_error(type, message);
  throw_error_set();
}

void prefix_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  std::string text = std::string("argument '") + name + "': ";
  if (value) {
    PyObject* s = PyObject_Str(value);
    if (s) {
      Py_ssize_t n = 0;
      const char* d = PyUnicode_AsUTF8AndSize(s, &n);
      if (d) text.append(d, static_cast<std::size_t>(n));
      else PyErr_Clear();
      Py_DECREF(s);
    } else {
      PyErr_Clear();
    }
  }
  PyObject* msg = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  PyObject* outer = msg ? call1(PyExc_TypeError, msg) : nullptr;
  Py_XDECREF(msg);
  if (!outer) {
    Py_XDECREF(value);
    return;
  }
  if (value) PyException_SetCause(outer, value);  // steals value
  PyErr_SetObject(PyExc_TypeError, outer);
  Py_DECREF(outer);
}

void set_error_from_current_exception() {
  try {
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
