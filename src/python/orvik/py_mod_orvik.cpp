// The `orvik` child module: enum classes, the hand client and its records, then the functions.
#include <array>

#include "orvik/config.hpp"
#include "orvik/enums.hpp"
#include "python/args.hpp"
#include "python/enum_class.hpp"
#include "python/errors.hpp"
#include "python/module.hpp"
#include "python/registry.hpp"
#include "utils/logging.hpp"
#include "utils/logging_desktop.hpp"

namespace vexa::py {

namespace {

PyObject* init_config(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"fw_type"}}};
    auto [fw_obj] = parse("init_config()", params, args, kwargs);
    auto fw_type = extract_enum<orvik::OrvikFirmwareType>(fw_obj, "fw_type");
    utils::init_logging();
    orvik::set_fw_type(fw_type);
    VEXA_LOG(log::Level::Info, "vexa_device_sdk::orvik::api",
             "OrvikSDK initialized, fw_type: " + std::string(enum_name(orvik::get_fw_type())));
    Py_RETURN_NONE;
  });
}

PyMethodDef functions[] = {
    {"init_config", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(&init_config)),
     METH_VARARGS | METH_KEYWORDS, "init_config(fw_type)\n--\n\n"},
};

}  // namespace

void register_orvik_module(PyObject* module) {
  add_enum_classes(module, "orvik");
  for (PyMethodDef& def : functions) add_function(module, &def);
}

}  // namespace vexa::py
