// The one enum-class mechanism: a Python class made from a core enum table.
#pragma once

#include <cstdint>

#include "python/classes.hpp"
#include "utils/enum_table.hpp"

namespace vexa::py {

struct EnumValue {
  const EnumTable* table;
  std::uint16_t number;
};

class EnumClass : public Class<EnumValue> {
 public:
  explicit EnumClass(const EnumTable& table);
  const EnumTable& table() const { return table_; }

  // A new instance (not the class attribute) holding `number`.
  PyObject* make_number(std::uint16_t number) { return make(EnumValue{&table_, number}); }

 private:
  const EnumTable& table_;
};

// The class of a table, made on first request and kept for the life of the process.
EnumClass& enum_class(const EnumTable& table);

template <class E>
EnumClass& enum_class_of() {
  return enum_class(enum_table<E>());
}

// A parameter that takes a variant of E's class (never a plain integer).
template <class E>
E enum_of(PyObject* obj) {
  return static_cast<E>(enum_class_of<E>().borrow_shared(obj)->number);
}

template <class E>
PyObject* make_enum(E value) {
  return enum_class_of<E>().make_number(static_cast<std::uint16_t>(value));
}

}  // namespace vexa::py
