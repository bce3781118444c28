// The `tutel` child module: its classes and functions, in the order they are added.
#include "python/module.hpp"
#include "python/module_content.hpp"
#include "python/tutel/buffers.hpp"
#include "python/tutel/tutel_device.hpp"

namespace vexa::py {

void register_tutel_module(PyObject* module) {
  add_enum_classes(module, "tutel");
  add_class(module, tutel_device_class());
  add_buffer_functions(module);
}

}  // namespace vexa::py
