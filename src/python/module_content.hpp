// What each module holds, added in order at import: enum classes first, then the other classes,
// then the functions. A new class or function is added in its module's own file.
#pragma once

#include <string_view>

#include "python/class_registry.hpp"
#include "python/py.hpp"

namespace vexa::py {

// Adds the enum classes that belong to `module_name`, in their declared order.
void add_enum_classes(PyObject* module, std::string_view module_name);

// Root classes other than enums (before the functions), then root functions after get_bytes.
void register_root_content(PyObject* root);
void register_root_functions(PyObject* root);
void register_ble_module(PyObject* module);
void register_tutel_module(PyObject* module);
void register_orvik_module(PyObject* module);

}  // namespace vexa::py
