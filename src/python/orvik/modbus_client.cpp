// PyModbusClient: the constructor opens the port at once; every method converts its arguments,
// clones the client's shared context and hands one hand operation to the asyncio bridge.
#include "python/orvik/modbus_client.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include "orvik/api.hpp"
#include "python/args.hpp"
#include "python/enum_class.hpp"
#include "python/errors.hpp"
#include "python/orvik/values.hpp"

namespace vexa::py {

namespace {

using modbus::SharedModbusCtx;

// A method's name as its argument errors show it, usable as a template argument.
template <std::size_t N>
struct FullName {
  char text[N];
  constexpr FullName(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// The method frame: parse by the method's parameters, borrow `self` (a non-client raises a
// TypeError without argument prefix), convert `slave_id`, then `start` converts the rest and
// hands the operation over with a clone of the shared context. The borrow ends on return.
template <std::size_t N, class Start>
PyObject* client_method(const char* full_name, const std::array<Param, N>& params, PyObject* self, PyObject* args,
                        PyObject* kwargs, Start start) {
  return guarded([&] {
    auto objs = parse(full_name, params, args, kwargs);
    auto client = client_class().borrow_shared(self);
    const auto slave_id = arg(objs[0], "slave_id", to_int<std::uint8_t>);
    return start(*client, slave_id, objs);
  });
}

// A method that takes `slave_id` alone.
template <FullName full_name, auto Operation>
PyObject* slave_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 1> params{{{"slave_id"}}};
  return client_method(full_name.text, params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto&) {
                         return spawn_operation(Operation(ctx, slave_id));
                       });
}

PyObject* set_serialport_baudrate(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"baudrate"}}};
  return client_method("PyModbusClient.set_serialport_baudrate()", params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         auto baudrate = extract_enum<orvik::Baudrate>(objs[1], "baudrate");
                         return spawn_operation(orvik::set_serialport_baudrate_async(ctx, slave_id, baudrate));
                       });
}

PyObject* set_slave_id(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"new_id"}}};
  return client_method("PyModbusClient.set_slave_id()", params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         auto new_id = arg(objs[1], "new_id", to_int<std::uint8_t>);
                         return spawn_operation(orvik::set_slave_id_async(ctx, slave_id, new_id));
                       });
}

// The port is opened here, on the calling thread, before the object exists: a port that cannot
// be opened breaks the constructor down with the serial facility's text.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 3> params{{{"port_name"}, {"baudrate"}, {"slave_id"}}};
    auto [name_obj, baud_obj, slave_obj] = parse("PyModbusClient.__new__()", params, args, kwargs);
    const std::string port_name = arg(name_obj, "port_name", to_text);
    const auto baudrate = arg(baud_obj, "baudrate", to_int<std::uint32_t>);
    const auto slave_id = arg(slave_obj, "slave_id", to_int<std::uint8_t>);
    auto ctx = modbus::open_modbus_ctx(port_name, baudrate, slave_id);
    if (!ctx) breakdown(ctx.error().message);
    // If the object cannot be made, the context (and its port) ends with this frame.
    return client_class().make(SharedModbusCtx(std::move(*ctx)), type);
  });
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

ClassSpec client_spec() {
  ClassSpec spec;
  spec.name = "PyModbusClient";
  spec.text_signature = "(port_name, baudrate, slave_id)";
  spec.basicsize = Class<SharedModbusCtx>::basicsize();
  spec.dealloc = &Class<SharedModbusCtx>::dealloc;
  spec.slots = {{Py_tp_new, reinterpret_cast<void*>(&client_new)}};
  // In the order of the class's method table; the other methods arrive with their operations.
  spec.methods = {
      {"get_device_info",
       as_cfunction(&slave_query<"PyModbusClient.get_device_info()", &orvik::get_device_info_async>), kArgs,
       "get_device_info($self, slave_id)\n--\n\n"},
      {"get_device_sn", as_cfunction(&slave_query<"PyModbusClient.get_device_sn()", &orvik::get_device_sn_async>),
       kArgs, "get_device_sn($self, slave_id)\n--\n\n"},
      {"get_device_fw_version",
       as_cfunction(&slave_query<"PyModbusClient.get_device_fw_version()", &orvik::get_device_fw_version_async>),
       kArgs, "get_device_fw_version($self, slave_id)\n--\n\n"},
      {"get_touch_sensor_enabled",
       as_cfunction(
           &slave_query<"PyModbusClient.get_touch_sensor_enabled()", &orvik::get_touch_sensor_enabled_async>),
       kArgs, "get_touch_sensor_enabled($self, slave_id)\n--\n\n"},
      {"get_touch_sensor_fw_versions",
       as_cfunction(&slave_query<"PyModbusClient.get_touch_sensor_fw_versions()",
                                 &orvik::get_touch_sensor_fw_versions_async>),
       kArgs, "get_touch_sensor_fw_versions($self, slave_id)\n--\n\n"},
      {"get_sku_type", as_cfunction(&slave_query<"PyModbusClient.get_sku_type()", &orvik::get_sku_type_async>),
       kArgs, "get_sku_type($self, slave_id)\n--\n\n"},
      {"get_serialport_cfg",
       as_cfunction(&slave_query<"PyModbusClient.get_serialport_cfg()", &orvik::get_serialport_cfg_async>), kArgs,
       "get_serialport_cfg($self, slave_id)\n--\n\n"},
      {"get_serialport_baudrate",
       as_cfunction(&slave_query<"PyModbusClient.get_serialport_baudrate()", &orvik::get_serialport_baudrate_async>),
       kArgs, "get_serialport_baudrate($self, slave_id)\n--\n\n"},
      {"get_voltage", as_cfunction(&slave_query<"PyModbusClient.get_voltage()", &orvik::get_voltage_async>), kArgs,
       "get_voltage($self, slave_id)\n--\n\n"},
      {"get_auto_calibration_enabled",
       as_cfunction(&slave_query<"PyModbusClient.get_auto_calibration_enabled()",
                                 &orvik::get_auto_calibration_enabled_async>),
       kArgs, "get_auto_calibration_enabled($self, slave_id)\n--\n\n"},
      {"get_turbo_mode_enabled",
       as_cfunction(&slave_query<"PyModbusClient.get_turbo_mode_enabled()", &orvik::get_turbo_mode_enabled_async>),
       kArgs, "get_turbo_mode_enabled($self, slave_id)\n--\n\n"},
      {"get_button_event",
       as_cfunction(&slave_query<"PyModbusClient.get_button_event()", &orvik::get_button_event_async>), kArgs,
       "get_button_event($self, slave_id)\n--\n\n"},
      {"reboot", as_cfunction(&slave_query<"PyModbusClient.reboot()", &orvik::reboot_async>), kArgs,
       "reboot($self, slave_id)\n--\n\n"},
      {"set_serialport_baudrate", as_cfunction(&set_serialport_baudrate), kArgs,
       "set_serialport_baudrate($self, slave_id, baudrate)\n--\n\n"},
      {"set_slave_id", as_cfunction(&set_slave_id), kArgs, "set_slave_id($self, slave_id, new_id)\n--\n\n"},
  };
  return spec;
}

}  // namespace

Class<SharedModbusCtx>& client_class() {
  static auto* cls = new Class<SharedModbusCtx>(&client_spec);
  return *cls;
}

}  // namespace vexa::py
