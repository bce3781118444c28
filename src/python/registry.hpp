// What each module holds, added in order at import: enum classes first, then the other classes,
// then the functions. Each issue that adds a class or function lists it in its module's file.
#pragma once

#include <span>
#include <string_view>

#include "python/py.hpp"

namespace vexa::py {

// One class the module shows Python: the module that holds it ("" for the two classes that
// belong to none) and its constructor's text signature (null: no constructor).
struct RegisteredClass {
  std::string_view name;
  std::string_view module;
  const char* text_signature;
};

// Every class, grouped by module in the order the module adds them. A class is added only if
// it is listed here, to the module listed, with the signature listed, after the classes listed
// before it; so each module's __all__ grows in its final order as classes are written.
std::span<const RegisteredClass> class_registry();
const RegisteredClass* find_registered_class(std::string_view name);

// Adds the enum classes that belong to `module_name`, in their declared order.
void add_enum_classes(PyObject* module, std::string_view module_name);

// Root classes other than enums (before the functions), then root functions after get_bytes.
void register_root_content(PyObject* root);
void register_root_functions(PyObject* root);
void register_ble_module(PyObject* module);
void register_tutel_module(PyObject* module);
void register_orvik_module(PyObject* module);

}  // namespace vexa::py
