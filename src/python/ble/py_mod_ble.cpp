// The `ble` child module: its classes and functions, in the order they are added.
#include "python/registry.hpp"

namespace vexa::py {

void register_ble_module(PyObject* module) { add_enum_classes(module, "ble"); }

}  // namespace vexa::py
