// Argument extraction for every function, method and constructor: one table-driven parser and the
// conversions of each parameter kind, with the binding layer's error texts.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "python/errors.hpp"
#include "python/py.hpp"

namespace vexa::py {

struct Param {
  const char* name;
  bool required = true;
};

// `full_name` is what the errors name: "MsgType.__new__()", "PyModbusClient.get_device_info()",
// "init_config()".
struct Signature {
  const char* full_name;
  std::span<const Param> params;
};

// Matches positional and keyword arguments to parameters. `out` receives one borrowed reference
// per parameter (null when an optional one is absent). Throws ErrorSet with a TypeError.
void parse_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

template <std::size_t N>
std::array<PyObject*, N> parse(const char* full_name, const std::array<Param, N>& params, PyObject* args,
                               PyObject* kwargs) {
  std::array<PyObject*, N> out{};
  parse_arguments(Signature{full_name, params}, args, kwargs, out.data());
  return out;
}

[[noreturn]] void raise_out_of_range();
[[noreturn]] void raise_cannot_convert(PyObject* obj, std::string_view target);

// Integers: int, bool and objects with __index__. Up to 16 bits and signed 32-bit go through the
// interpreter's signed long conversion, unsigned 32 and 64 bits through its unsigned one.
template <class T>
T to_int(PyObject* obj) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if constexpr (std::is_signed_v<T> || sizeof(T) <= 2) {
    long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred()) throw_error_set();
    if (v < static_cast<long>(std::numeric_limits<T>::min()) || v > static_cast<long>(std::numeric_limits<T>::max())) {
      raise_out_of_range();
    }
    return static_cast<T>(v);
  } else {
    Ref index = Ref::check(PyNumber_Index(obj));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_set();
    if (v > std::numeric_limits<T>::max()) raise_out_of_range();
    return static_cast<T>(v);
  }
}

// A bool or numpy's boolean scalar; 0 and 1 are refused. The two differ only in the type name
// their refusal shows ("bool", "PyBool").
bool to_bool(PyObject* obj);
bool to_flag(PyObject* obj);
std::string to_text(PyObject* obj);
// A text that becomes a path or a port name: one holding NUL raises ValueError, as open() does,
// rather than naming whatever comes before the NUL.
std::string to_path_text(PyObject* obj);
std::vector<std::uint8_t> to_bytes(PyObject* obj);

// Any sequence but a str, each element converted by `elem`.
template <class F>
auto to_list(PyObject* obj, F&& elem) {
  using T = std::invoke_result_t<F, PyObject*>;
  if (PyUnicode_Check(obj)) raise_type_error("'str' object cannot be converted to a list");
  if (!PySequence_Check(obj)) raise_cannot_convert(obj, "Sequence");
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) throw_error_set();
  std::vector<T> out;
  // A length no list could have (range(2**62)) is Python's MemoryError, as its own lists make it:
  // reserve refuses it (length_error) or finds no memory for it (bad_alloc).
  try {
    out.reserve(static_cast<std::size_t>(n));
  } catch (const std::exception&) {
    PyErr_NoMemory();
    throw_error_set();
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::check(PySequence_GetItem(obj, i));
    out.push_back(elem(item.get()));
  }
  return out;
}

template <class T>
std::vector<T> to_int_list(PyObject* obj) {
  return to_list(obj, [](PyObject* o) { return to_int<T>(o); });
}

// Converts a named parameter: a TypeError gets the "argument '<name>': " prefix.
template <class F>
auto arg(PyObject* obj, const char* name, F&& convert) -> std::invoke_result_t<F, PyObject*> {
  try {
    return convert(obj);
  } catch (const ErrorSet&) {
    prefix_argument_error(name);
    throw;
  }
}

}  // namespace vexa::py
