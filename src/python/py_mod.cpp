// The module entry point and the module function that fills the root and its child modules.
#include <array>
#include <string>

#include "python/bridge.hpp"
#include "python/errors.hpp"
#include "python/logging_bridge.hpp"
#include "python/module.hpp"
#include "python/module_content.hpp"
#include "python/rows.hpp"
#include "utils/delivery_threads.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace vexa::py {

namespace {

// The method table is null because init_python_module adds the functions one by one, and the size
// of 0 means no per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "vexa_device_sdk", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Filled once per process, never emptied.
PyObject* module_cell = nullptr;

// Returns a fixed text; the sample array only supplies the size for the log record, "data len:
// 108".
std::string get_bytes() {
  std::array<std::uint8_t, 108> sample{};
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<std::uint8_t>(i);
  VEXA_LOG(log::Level::Info, log_target::kRootModule, "data len: " + std::to_string(sample.size()));
  return "hello_python";
}

// A Python function object points at its PyMethodDef instead of copying it, so this table must
// have static storage.
PyMethodDef root_functions[] = {
    function<"get_bytes", &get_bytes>(),
};

PyObject* new_child(const char* name, const char* trace_text) {
  VEXA_LOG(log::Level::Trace, log_target::kRootModule, trace_text);
  return PyModule_New(name);
}

void init_python_module(PyObject* module) {
  install_logging_bridge();
  VEXA_LOG(log::Level::Info, log_target::kRootModule, "vexa_device_sdk version: " VEXA_VERSION);
  install_exit_hook(module);
  // Gil leaves a thread state with a thread the interpreter has never seen; this hook deletes it
  // when a delivery thread ends.
  utils::set_delivery_thread_end(&let_go_of_thread_state);

  add_enum_classes(module, "vexa_device_sdk");
  register_root_content(module);
  add_function(module, &root_functions[0]);
  register_root_functions(module);

  // Each child's Ref lasts until this function returns, so an ErrorSet thrown while filling one
  // still drops its reference.
  Ref ble = Ref::check(new_child("ble", "Registering child module BLE"));
  register_ble_module(ble.get());
  add_child_module(module, ble.get());

  Ref tutel = Ref::check(new_child("tutel", "Registering child module tutel"));
  register_tutel_module(tutel.get());
  add_child_module(module, tutel.get());

  Ref armband = Ref::check(new_child("armband", "Registering child module armband"));
  add_child_module(module, armband.get());

  Ref orvik = Ref::check(new_child("orvik", "Registering child module orvik"));
  register_orvik_module(orvik.get());
  add_child_module(module, orvik.get());
}

}  // namespace

}  // namespace vexa::py

PyMODINIT_FUNC PyInit_vexa_device_sdk(void) {
  using namespace vexa::py;
  return guarded([]() -> PyObject* {
    // An import repeated after the module left sys.modules can reach this function again, and the
    // cell makes it an ImportError.
    if (module_cell) {
      raise(PyExc_ImportError, "vexa_device_sdk may be initialized only once per interpreter process");
    }
    Ref module = Ref::check(PyModule_Create2(&module_def, 3));
    init_python_module(module.get());
    // Set only once filling has succeeded: a throw above leaves the cell null, so a later import
    // can try again. The cell keeps one reference and the interpreter receives the other.
    module_cell = module.new_ref();
    return module.release();
  });
}
