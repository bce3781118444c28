// Python objects made from the operations' C++ values, and the hand-off of an operation to the bridge.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/bridge.hpp"
#include "python/classes.hpp"
#include "python/enum_class.hpp"

namespace vexa::py {

// A value type with a Python class of its own (the records, the hand client): specialise
// `has_class<T>` to true beside the declaration of `class_of<T>()`, whose definition makes the
// class on first request and keeps it for the life of the process.
template <class T>
inline constexpr bool has_class = false;
template <class T>
Class<T>& class_of();

// A parameter that takes an object of T's class by value: a copy, taken under a shared borrow.
template <class T>
T copy_of(PyObject* obj) {
  return T(*class_of<T>().borrow_shared(obj));
}

inline PyObject* to_python(bool v) { return PyBool_FromLong(v); }

template <std::integral T>
requires(!std::is_same_v<T, bool>) PyObject* to_python(T v) {
  if constexpr (std::is_signed_v<T>) {
    return PyLong_FromLongLong(v);
  } else {
    return PyLong_FromUnsignedLongLong(v);
  }
}

inline PyObject* to_python(double v) { return PyFloat_FromDouble(v); }

inline PyObject* to_python(const std::string& v) { return str(v).release(); }

// Enum values become new instances of their class (equal to the class attribute, not it).
template <class E>
requires std::is_enum_v<E> PyObject* to_python(E v) { return make_enum(v); }

// Values with a class become new instances of it.
template <class T>
requires has_class<T> PyObject* to_python(T v) { return class_of<T>().make(std::move(v)); }

template <class T>
PyObject* to_python(const std::vector<T>& items) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = to_python(items[i]);
    if (!item || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) throw_error_set();
  }
  return list.release();
}

// Hands an operation to the bridge: its value becomes a Python object by the overloads above, no
// value becomes ().
template <class T>
PyObject* spawn_operation(asio::awaitable<Result<T>> op, StartOn start = StartOn::Caller, CallOff call_off = {}) {
  if constexpr (std::is_void_v<T>) {
    return spawn(std::move(op), start, std::move(call_off));
  } else {
    return spawn(
        std::move(op),
        [](T value) -> PyObject* {
          PyObject* obj = to_python(std::move(value));
          if (!obj) throw_error_set();
          return obj;
        },
        start, std::move(call_off));
  }
}

}  // namespace vexa::py
