/*
 * Turns the arguments of a Python call into C++ values in two steps. parse_arguments first matches
 * positional and keyword arguments to the parameter table and yields borrowed object pointers; the
 * converters then check the type of each object and copy its value out. A refusal at either step
 * raises a Python exception and leaves by a C++ throw, so callers get no partial result to test.
 */
#include "python/args.hpp"

#include <cstring>

namespace vexa::py {

namespace {

// Joins names as Python's own messages do: 'a', then 'a' and 'b', then 'a', 'b', and 'c' with a
// comma before the last "and".
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2)
        out += " and ";
      else if (i + 1 == names.size())
        out += ", and ";
      else
        out += ", ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

[[noreturn]] void too_many_positional(const Signature& sig, std::size_t given) {
  std::size_t total = sig.params.size();
  std::size_t required = 0;
  for (const Param& p : sig.params) required += p.required ? 1 : 0;
  std::string m = sig.full_name;
  // With one required parameter out of three and four arguments given, the text reads "takes from
  // 1 to 3 positional arguments but 4 were given"; without optional parameters it names the total
  // alone.
  if (required == total) {
    m += " takes " + std::to_string(total);
  } else {
    m += " takes from " + std::to_string(required) + " to " + std::to_string(total);
  }
  m += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  raise_type_error(m);
}

}  // namespace

void parse_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const std::size_t n = sig.params.size();
  // Null marks a parameter as not yet filled; both the duplicate test and the missing test below
  // depend on it.
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;

  Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  if (given < 0) throw_error_set();
  // Must come before the copy loop, since out has room for only n pointers.
  if (static_cast<std::size_t>(given) > n) too_many_positional(sig, static_cast<std::size_t>(given));
  // These references are borrowed from the tuple, as those below are from the dict, so they hold
  // only while args and kwargs are alive.
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      std::string k = to_string(key);
      // n is no valid index and so stands for "no such parameter".
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (k == sig.params[i].name) {
          idx = i;
          break;
        }
      }
      if (idx == n) {
        raise_type_error(std::string(sig.full_name) + " got an unexpected keyword argument '" + k + "'");
      }
      // Keys in a dict are unique, so a slot already filled here was taken by a positional
      // argument.
      if (out[idx]) {
        raise_type_error(std::string(sig.full_name) + " got multiple values for argument '" + k + "'");
      }
      out[idx] = value;
    }
  }

  // Checked only after both sources are read, so that one error can name every missing parameter
  // in declaration order.
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < n; ++i) {
    if (!out[i] && sig.params[i].required) missing.push_back(sig.params[i].name);
  }
  if (!missing.empty()) {
    raise_type_error(std::string(sig.full_name) + " missing " + std::to_string(missing.size()) +
                     " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
                     quoted_list(missing));
  }
}

void raise_out_of_range() { raise(PyExc_OverflowError, "out of range integral type conversion attempted"); }

void raise_cannot_convert(PyObject* obj, std::string_view target) {
  raise_type_error("'" + type_qualname(obj) + "' object cannot be converted to '" + std::string(target) + "'");
}

namespace {

// numpy's boolean scalars (module numpy, name bool_ or bool) are no bool subclass.
bool is_numpy_bool(PyTypeObject* type) {
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  // A failed lookup only means "not numpy's"; its exception is cleared so that it does not stay
  // pending during later Python calls.
  if (!module) PyErr_Clear();
  Ref name = Ref::steal(PyType_GetName(type));
  if (!name) PyErr_Clear();
  if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) return false;
  const std::string m = to_string(module.get());
  const std::string n = to_string(name.get());
  return m == "numpy" && (n == "bool_" || n == "bool");
}

// A numpy boolean converts through its own __bool__.
bool numpy_bool_value(PyObject* obj) {
  // Looked up on the type and called with the object as its argument, the way Python finds special
  // methods; an attribute on the instance is ignored.
  Ref method = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__bool__"));
  if (!method) {
    PyErr_Clear();
    raise_type_error("object of type '" + type_qualname(obj) + "' does not define a '__bool__' conversion");
  }
  Ref r = Ref::check(call1(method.get(), obj));
  if (!PyBool_Check(r.get())) raise_cannot_convert(r.get(), "bool");
  return r.get() == Py_True;
}

// Goes by type and not by truth value, so 1, None or a list is refused. No return follows the last
// call because it does not come back.
bool bool_or_refuse(PyObject* obj, std::string_view target) {
  if (PyBool_Check(obj)) return obj == Py_True;
  if (is_numpy_bool(Py_TYPE(obj))) return numpy_bool_value(obj);
  raise_cannot_convert(obj, target);
}

}  // namespace

bool to_bool(PyObject* obj) { return bool_or_refuse(obj, "bool"); }

bool to_flag(PyObject* obj) { return bool_or_refuse(obj, "PyBool"); }

std::string to_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_cannot_convert(obj, "str");
  return to_string(obj);
}

std::string to_path_text(PyObject* obj) {
  std::string text = to_text(obj);
  // std::string keeps an embedded NUL, but an interface taking a C string would stop at it.
  if (text.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
  return text;
}

std::vector<std::uint8_t> to_bytes(PyObject* obj) {
  if (!PyBytes_Check(obj)) raise_cannot_convert(obj, "bytes");
  char* data = nullptr;
  Py_ssize_t n = 0;
  // Asking for the size as well lets NUL bytes through as data. The vector is a copy and does not
  // depend on the object's lifetime.
  if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) throw_error_set();
  return std::vector<std::uint8_t>(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + n);
}

}  // namespace vexa::py
