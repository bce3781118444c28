/*
 * Makes Python enum classes from constant tables, where an instance is just a table pointer and a
 * number. enum_class() finds or creates the EnumClass of a table; its type is built later, on
 * first use, and each variant then becomes a class attribute. The slot functions receive bare
 * Python objects and reach the table through the instance, except enum_new, which has no instance
 * yet and searches the list of classes by type. That list has no lock of its own, so callers must
 * hold the interpreter lock.
 */
#include "python/enum_class.hpp"

#include "python/class_registry.hpp"

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa::py {

namespace {

// Classes are made under the interpreter lock; the list only grows.
std::vector<EnumClass*>& all_classes() {
  // Allocated and never freed, so no destructor runs at process exit while Python objects may
  // still refer to the classes.
  static auto* classes = new std::vector<EnumClass*>();
  return *classes;
}

// Compares with built(), which never creates a type, so the search cannot set off the building of
// unrelated classes.
EnumClass* class_of_type(PyTypeObject* type) {
  for (EnumClass* c : all_classes()) {
    if (c->built() == type) return c;
  }
  return nullptr;
}

const EnumValue& value(PyObject* self) { return Class<EnumValue>::value_of(self); }

PyObject* enum_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    EnumClass* cls = class_of_type(type);
    if (!cls) return refuse_construction(type, args, kwargs);
    std::string full_name = cls->name() + ".__new__()";
    static constexpr std::array<Param, 1> params{{{"value"}}};
    auto [value_obj] = parse(full_name.c_str(), params, args, kwargs);
    std::int32_t number = arg(value_obj, "value", [](PyObject* o) { return to_int<std::int32_t>(o); });
    // The sign is tested before the cast, because -1 would otherwise be looked up as 4294967295. A
    // number must match a variant; lying within the class's width is not enough.
    if (number < 0 || !cls->table().find(static_cast<std::uint32_t>(number))) {
      breakdown("Invalid value for enum " + cls->name());
    }
    return cls->make(EnumValue{&cls->table(), static_cast<std::uint16_t>(number)}, type);
  });
}

PyObject* enum_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const EnumValue& v = value(self);
    std::string text = std::string(v.table->class_name) + "." + std::string(v.table->name_of(v.number));
    return str(text).release();
  });
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLong(value(self).number); }

PyObject* enum_int_value(PyObject* self, void*) { return PyLong_FromLong(value(self).number); }

// Equality and inequality only: with the same class, or with an integer of the class's width.
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const EnumValue& mine = value(self);
  long theirs = 0;
  if (Py_TYPE(other) == Py_TYPE(self) || PyObject_TypeCheck(other, Py_TYPE(self))) {
    theirs = value(other).number;
  } else {
    // PyLong_AsLong returns -1 both for failure and for a real -1, so the error indicator decides.
    // Non-integers and integers too large for a long are cleared and declined; a real -1 goes on
    // to the range test.
    long v = PyLong_AsLong(other);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      Py_RETURN_NOTIMPLEMENTED;
    }
    long max = mine.table->width_bits == 16 ? 0xFFFF : 0xFF;
    // With a width of 8 bits, comparing with 300 is declined rather than answered; if the other
    // side declines too, Python falls back to identity, so == gives False and != gives True.
    if (v < 0 || v > max) Py_RETURN_NOTIMPLEMENTED;
    theirs = v;
  }
  bool equal = theirs == mine.number;
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

}  // namespace

// The base is initialized before table_, yet the lambda reads table_. This works because the base
// only stores the lambda, which first runs when the name or type is requested.
EnumClass::EnumClass(const EnumTable& table)
    : Class<EnumValue>([this] {
        ClassSpec spec;
        // The name is later read as a C string, so class_name must view null-terminated text.
        spec.name = table_.class_name.data();
        spec.basicsize = basicsize();
        spec.dealloc = &Class<EnumValue>::dealloc;
        spec.slots = {
            {Py_tp_repr, reinterpret_cast<void*>(&enum_repr)},
            {Py_nb_int, reinterpret_cast<void*>(&enum_int)},
            {Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare)},
        };
        if (table_.constructible) {
          spec.constructor = {&enum_new, "(value)"};
          spec.getsets.push_back({"int_value", &enum_int_value, nullptr, nullptr, nullptr});
        }
        spec.fill_attributes = [this](PyTypeObject* type) {
          // All variants are made before the first is stored, so a failure while making one leaves
          // the type without any of them. SetAttrString takes its own reference, and the vector
          // drops the ones held here.
          std::vector<Ref> variants;
          variants.reserve(table_.variants.size());
          for (const EnumVariant& v : table_.variants) {
            try {
              variants.push_back(Ref::steal(make(EnumValue{&table_, v.value}, type)));
            } catch (const ErrorSet&) {
              chain_error(PyExc_RuntimeError, "An error occurred while initializing `" +
                                                  std::string(table_.class_name) + "." + std::string(v.name) + "`");
              throw;
            }
          }
          for (std::size_t i = 0; i < variants.size(); ++i) {
            std::string attr(table_.variants[i].name);
            if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), attr.c_str(), variants[i].get()) < 0) {
              chain_error(PyExc_RuntimeError,
                          "An error occurred while initializing `" + std::string(table_.class_name) + ".__dict__`");
              throw_error_set();
            }
          }
        };
        return spec;
      }),
      table_(table) {}

// Tables are told apart by address, not content: two equal copies of a table would yield two
// unrelated Python classes.
EnumClass& enum_class(const EnumTable& table) {
  for (EnumClass* c : all_classes()) {
    if (&c->table() == &table) return *c;
  }
  auto* c = new EnumClass(table);
  all_classes().push_back(c);
  return *c;
}

}  // namespace vexa::py
