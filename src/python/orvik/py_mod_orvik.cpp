// The `orvik` child module: its classes and functions, in the order they are added.
#include "python/registry.hpp"

namespace vexa::py {

void register_orvik_module(PyObject* module) {
  add_enum_classes(module, "orvik");
}

}  // namespace vexa::py
