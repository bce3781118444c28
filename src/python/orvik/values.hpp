// Python objects of the hand operations' values, and the hand-off of an operation to the bridge.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "python/bridge.hpp"
#include "python/enum_class.hpp"
#include "python/orvik/records.hpp"
#include "utils/enum_table.hpp"

namespace vexa::py {

inline PyObject* to_python(bool v) { return PyBool_FromLong(v); }
inline PyObject* to_python(std::uint8_t v) { return PyLong_FromLong(v); }
inline PyObject* to_python(std::uint16_t v) { return PyLong_FromLong(v); }
inline PyObject* to_python(std::int16_t v) { return PyLong_FromLong(v); }
inline PyObject* to_python(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_python(const std::string& v) { return str(v).release(); }

// Enum values become new instances of their class (equal to the class attribute, not it).
template <class E>
  requires std::is_enum_v<E>
PyObject* to_python(E v) {
  return make_enum(v);
}

// Records become new instances of their record class.
template <class T>
  requires is_record<T>
PyObject* to_python(T v) {
  return make_record(std::move(v));
}

template <class T>
PyObject* to_python(const std::vector<T>& items) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_python(items[i]);
    if (!item || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) throw_error_set();
  }
  return list.release();
}

// Hands a hand operation to the bridge: its value becomes a Python object by the overloads above,
// no value becomes ().
template <class T>
PyObject* spawn_operation(asio::awaitable<Result<T>> op, StartOn start = StartOn::Caller) {
  if constexpr (std::is_void_v<T>) {
    return spawn(std::move(op), start);
  } else {
    return spawn(
        std::move(op),
        [](T value) -> PyObject* {
          PyObject* obj = to_python(std::move(value));
          if (!obj) throw_error_set();
          return obj;
        },
        start);
  }
}

}  // namespace vexa::py
