// The `orvik` child module: enum classes, the hand client and its records, then the functions.
#include <array>

#include "orvik/api.hpp"
#include "orvik/config.hpp"
#include "orvik/enums.hpp"
#include "orvik/ports.hpp"
#include "python/args.hpp"
#include "python/enum_class.hpp"
#include "python/errors.hpp"
#include "python/module.hpp"
#include "python/orvik/modbus_client.hpp"
#include "python/orvik/records.hpp"
#include "python/orvik/values.hpp"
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

PyObject* modbus_open(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 3> params{{{"port_name"}, {"baudrate"}, {"slave_id"}}};
    auto [name_obj, baud_obj, slave_obj] = parse("modbus_open()", params, args, kwargs);
    std::string port_name = arg(name_obj, "port_name", to_text);
    auto baudrate = extract_enum<orvik::Baudrate>(baud_obj, "baudrate");
    auto slave_id = arg(slave_obj, "slave_id", to_int<std::uint8_t>);
    // Opening and configuring the port are blocking system calls: a worker makes them, not the loop.
    return spawn(orvik::modbus_open_async(std::move(port_name), orvik::bit_rate(baudrate), slave_id),
                 [](modbus::SharedModbusCtx ctx) { return client_class().make(std::move(ctx)); }, StartOn::Worker);
  });
}

PyObject* modbus_close(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 1> params{{{"client"}}};
    auto [client_obj] = parse("modbus_close()", params, args, kwargs);
    auto ctx = arg(client_obj, "client", [](PyObject* o) { return client_class().borrow_shared(o)->reserved(); });
    // Closing a serial port may wait in the kernel for its output to drain: not on the loop.
    return spawn_operation(orvik::modbus_close_async(std::move(ctx)), StartOn::Worker);
  });
}

// Enumerates on the calling thread: the listing is quick and keeps no state.
PyObject* list_available_ports(PyObject*, PyObject*) {
  return guarded([] {
    const std::string json = orvik::available_ports_json();
    return PyBytes_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
  });
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

PyMethodDef functions[] = {
    {"init_config", as_cfunction(&init_config), METH_VARARGS | METH_KEYWORDS, "init_config(fw_type)\n--\n\n"},
    {"modbus_open", as_cfunction(&modbus_open), METH_VARARGS | METH_KEYWORDS,
     "modbus_open(port_name, baudrate, slave_id)\n--\n\n"},
    {"modbus_close", as_cfunction(&modbus_close), METH_VARARGS | METH_KEYWORDS, "modbus_close(client)\n--\n\n"},
    {"list_available_ports", as_cfunction(&list_available_ports), METH_NOARGS, "list_available_ports()\n--\n\n"},
};

}  // namespace

void register_orvik_module(PyObject* module) {
  add_enum_classes(module, "orvik");
  add_class(module, client_class());
  add_class(module, record_class<orvik::SerialPortCfg>());
  add_class(module, record_class<orvik::DeviceInfo>());
  add_class(module, record_class<orvik::MotorStatusData>());
  add_class(module, record_class<orvik::TouchSensorStatus>());
  add_class(module, record_class<orvik::TouchRawData>());
  add_class(module, record_class<orvik::LedInfo>());
  add_class(module, record_class<orvik::ButtonPressEvent>());
  add_class(module, record_class<orvik::ActionSequenceItem>());
  add_class(module, record_class<orvik::ActionSequence>());
  add_class(module, record_class<orvik::TurboConfig>());
  for (PyMethodDef& def : functions) add_function(module, &def);
}

}  // namespace vexa::py
