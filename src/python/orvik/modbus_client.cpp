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
#include "python/orvik/client_method.hpp"
#include "python/orvik/dfu_methods.hpp"
#include "python/orvik/motion_methods.hpp"
#include "python/orvik/factory_methods.hpp"
#include "python/orvik/touch_methods.hpp"
#include "python/orvik/values.hpp"

namespace vexa::py {

namespace {

using modbus::SharedModbusCtx;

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

constexpr int kArgs = kMethodArgs;

ClassSpec client_spec() {
  ClassSpec spec;
  spec.name = "PyModbusClient";
  spec.text_signature = "(port_name, baudrate, slave_id)";
  spec.basicsize = Class<SharedModbusCtx>::basicsize();
  spec.dealloc = &Class<SharedModbusCtx>::dealloc;
  spec.slots = {{Py_tp_new, reinterpret_cast<void*>(&client_new)}};
  // In the order of the class's method table.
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
      {"get_force_level", as_cfunction(&slave_query<"PyModbusClient.get_force_level()", &orvik::get_force_level_async>), kArgs,
       "get_force_level($self, slave_id)\n--\n\n"},
      {"get_voltage", as_cfunction(&slave_query<"PyModbusClient.get_voltage()", &orvik::get_voltage_async>), kArgs,
       "get_voltage($self, slave_id)\n--\n\n"},
      {"get_auto_calibration_enabled",
       as_cfunction(&slave_query<"PyModbusClient.get_auto_calibration_enabled()",
                                 &orvik::get_auto_calibration_enabled_async>),
       kArgs, "get_auto_calibration_enabled($self, slave_id)\n--\n\n"},
      {"get_turbo_mode_enabled",
       as_cfunction(&slave_query<"PyModbusClient.get_turbo_mode_enabled()", &orvik::get_turbo_mode_enabled_async>),
       kArgs, "get_turbo_mode_enabled($self, slave_id)\n--\n\n"},
      {"get_turbo_config", as_cfunction(&slave_query<"PyModbusClient.get_turbo_config()", &orvik::get_turbo_config_async>), kArgs,
       "get_turbo_config($self, slave_id)\n--\n\n"},
      {"get_led_info", as_cfunction(&slave_query<"PyModbusClient.get_led_info()", &orvik::get_led_info_async>), kArgs,
       "get_led_info($self, slave_id)\n--\n\n"},
      {"get_button_event",
       as_cfunction(&slave_query<"PyModbusClient.get_button_event()", &orvik::get_button_event_async>), kArgs,
       "get_button_event($self, slave_id)\n--\n\n"},
      {"get_motor_state", as_cfunction(&slave_query<"PyModbusClient.get_motor_state()", &orvik::get_motor_state_async>), kArgs,
       "get_motor_state($self, slave_id)\n--\n\n"},
      {"get_finger_positions", as_cfunction(&slave_query<"PyModbusClient.get_finger_positions()", &orvik::get_finger_positions_async>), kArgs,
       "get_finger_positions($self, slave_id)\n--\n\n"},
      {"get_finger_speeds", as_cfunction(&slave_query<"PyModbusClient.get_finger_speeds()", &orvik::get_finger_speeds_async>), kArgs,
       "get_finger_speeds($self, slave_id)\n--\n\n"},
      {"get_finger_currents", as_cfunction(&slave_query<"PyModbusClient.get_finger_currents()", &orvik::get_finger_currents_async>), kArgs,
       "get_finger_currents($self, slave_id)\n--\n\n"},
      {"get_motor_status", as_cfunction(&slave_query<"PyModbusClient.get_motor_status()", &orvik::get_motor_status_async>), kArgs,
       "get_motor_status($self, slave_id)\n--\n\n"},
      {"get_touch_sensor_raw_data",
       as_cfunction(
           &slave_query<"PyModbusClient.get_touch_sensor_raw_data()", &orvik::get_touch_sensor_raw_data_async>),
       kArgs, "get_touch_sensor_raw_data($self, slave_id)\n--\n\n"},
      {"get_touch_sensor_status",
       as_cfunction(&slave_query<"PyModbusClient.get_touch_sensor_status()", &orvik::get_touch_sensor_status_async>),
       kArgs, "get_touch_sensor_status($self, slave_id)\n--\n\n"},
      {"get_action_sequence", as_cfunction(&get_action_sequence), kArgs,
       "get_action_sequence($self, slave_id, action_id)\n--\n\n"},
      {"run_action_sequence", as_cfunction(&run_action_sequence), kArgs,
       "run_action_sequence($self, slave_id, action_id)\n--\n\n"},
      {"transfer_action_sequence", as_cfunction(&transfer_action_sequence), kArgs,
       "transfer_action_sequence($self, slave_id, action_id, sequences)\n--\n\n"},
      {"reboot", as_cfunction(&slave_query<"PyModbusClient.reboot()", &orvik::reboot_async>), kArgs,
       "reboot($self, slave_id)\n--\n\n"},
      {"set_serialport_baudrate", as_cfunction(&set_serialport_baudrate), kArgs,
       "set_serialport_baudrate($self, slave_id, baudrate)\n--\n\n"},
      {"set_slave_id", as_cfunction(&set_slave_id), kArgs, "set_slave_id($self, slave_id, new_id)\n--\n\n"},
      {"set_force_level", as_cfunction(&motion::set_force_level), kArgs,
       "set_force_level($self, slave_id, force_level)\n--\n\n"},
      {"set_position_auto_calibration", as_cfunction(&motion::set_position_auto_calibration), kArgs,
       "set_position_auto_calibration($self, slave_id, enabled)\n--\n\n"},
      {"calibrate_position", as_cfunction(&slave_query<"PyModbusClient.calibrate_position()", &orvik::calibrate_position_async>), kArgs,
       "calibrate_position($self, slave_id)\n--\n\n"},
      {"set_turbo_mode_enabled", as_cfunction(&motion::set_turbo_mode_enabled), kArgs,
       "set_turbo_mode_enabled($self, slave_id, enabled)\n--\n\n"},
      {"set_turbo_config", as_cfunction(&motion::set_turbo_config), kArgs,
       "set_turbo_config($self, slave_id, turbo_config)\n--\n\n"},
      {"set_led_info", as_cfunction(&motion::set_led_info), kArgs,
       "set_led_info($self, slave_id, led_info)\n--\n\n"},
      {"set_finger_position", as_cfunction(&motion::set_finger_position), kArgs,
       "set_finger_position($self, slave_id, finger_id, position)\n--\n\n"},
      {"set_finger_position_with_millis", as_cfunction(&motion::set_finger_position_with_millis), kArgs,
       "set_finger_position_with_millis($self, slave_id, finger_id, position, milliseconds)\n--\n\n"},
      {"set_finger_position_with_speed", as_cfunction(&motion::set_finger_position_with_speed), kArgs,
       "set_finger_position_with_speed($self, slave_id, finger_id, position, speed)\n--\n\n"},
      {"set_finger_positions", as_cfunction(&motion::set_finger_positions), kArgs,
       "set_finger_positions($self, slave_id, positions)\n--\n\n"},
      {"set_finger_positions_and_durations", as_cfunction(&motion::set_finger_positions_and_durations), kArgs,
       "set_finger_positions_and_durations($self, slave_id, positions, durations)\n--\n\n"},
      {"set_finger_positions_and_speeds", as_cfunction(&motion::set_finger_positions_and_speeds), kArgs,
       "set_finger_positions_and_speeds($self, slave_id, positions, speeds)\n--\n\n"},
      {"set_finger_unit_mode", as_cfunction(&motion::set_finger_unit_mode), kArgs,
       "set_finger_unit_mode($self, slave_id, mode)\n--\n\n"},
      {"get_finger_unit_mode", as_cfunction(&slave_query<"PyModbusClient.get_finger_unit_mode()", &orvik::get_finger_unit_mode_async>), kArgs,
       "get_finger_unit_mode($self, slave_id)\n--\n\n"},
      {"set_thumb_aux_lock_current", as_cfunction(&motion::set_thumb_aux_lock_current), kArgs,
       "set_thumb_aux_lock_current($self, slave_id, lock_current)\n--\n\n"},
      {"get_thumb_aux_lock_current", as_cfunction(&slave_query<"PyModbusClient.get_thumb_aux_lock_current()", &orvik::get_thumb_aux_lock_current_async>), kArgs,
       "get_thumb_aux_lock_current($self, slave_id)\n--\n\n"},
      {"set_finger_protect_current", as_cfunction(&motion::set_finger_protect_current), kArgs,
       "set_finger_protect_current($self, slave_id, finger_id, current)\n--\n\n"},
      {"get_finger_protect_current", as_cfunction(&motion::get_finger_protect_current), kArgs,
       "get_finger_protect_current($self, slave_id, finger_id)\n--\n\n"},
      {"get_finger_min_position", as_cfunction(&motion::get_finger_min_position), kArgs,
       "get_finger_min_position($self, slave_id, finger_id)\n--\n\n"},
      {"get_finger_max_position", as_cfunction(&motion::get_finger_max_position), kArgs,
       "get_finger_max_position($self, slave_id, finger_id)\n--\n\n"},
      {"get_finger_max_current", as_cfunction(&motion::get_finger_max_current), kArgs,
       "get_finger_max_current($self, slave_id, finger_id)\n--\n\n"},
      {"get_finger_max_speed", as_cfunction(&motion::get_finger_max_speed), kArgs,
       "get_finger_max_speed($self, slave_id, finger_id)\n--\n\n"},
      {"set_finger_min_position", as_cfunction(&motion::set_finger_min_position), kArgs,
       "set_finger_min_position($self, slave_id, finger_id, position)\n--\n\n"},
      {"set_finger_max_position", as_cfunction(&motion::set_finger_max_position), kArgs,
       "set_finger_max_position($self, slave_id, finger_id, position)\n--\n\n"},
      {"set_finger_max_current", as_cfunction(&motion::set_finger_max_current), kArgs,
       "set_finger_max_current($self, slave_id, finger_id, current)\n--\n\n"},
      {"set_finger_max_speed", as_cfunction(&motion::set_finger_max_speed), kArgs,
       "set_finger_max_speed($self, slave_id, finger_id, speed)\n--\n\n"},
      {"set_finger_speed", as_cfunction(&motion::set_finger_speed), kArgs,
       "set_finger_speed($self, slave_id, finger_id, speed)\n--\n\n"},
      {"set_finger_current", as_cfunction(&motion::set_finger_current), kArgs,
       "set_finger_current($self, slave_id, finger_id, current)\n--\n\n"},
      {"set_finger_pwm", as_cfunction(&motion::set_finger_pwm), kArgs,
       "set_finger_pwm($self, slave_id, finger_id, pwm)\n--\n\n"},
      {"set_finger_speeds", as_cfunction(&motion::set_finger_speeds), kArgs,
       "set_finger_speeds($self, slave_id, speeds)\n--\n\n"},
      {"set_finger_currents", as_cfunction(&motion::set_finger_currents), kArgs,
       "set_finger_currents($self, slave_id, currents)\n--\n\n"},
      {"set_finger_pwms", as_cfunction(&motion::set_finger_pwms), kArgs,
       "set_finger_pwms($self, slave_id, pwms)\n--\n\n"},
      {"touch_sensor_setup", as_cfunction(&touch_sensor_setup), kArgs,
       "touch_sensor_setup($self, slave_id, bits)\n--\n\n"},
      {"touch_sensor_reset", as_cfunction(&touch_sensor_reset), kArgs,
       "touch_sensor_reset($self, slave_id, bits)\n--\n\n"},
      {"touch_sensor_calibrate", as_cfunction(&touch_sensor_calibrate), kArgs,
       "touch_sensor_calibrate($self, slave_id, bits)\n--\n\n"},
      {"reset_default_gesture", as_cfunction(&slave_query<"PyModbusClient.reset_default_gesture()", &orvik::reset_default_gesture_async>), kArgs,
       "reset_default_gesture($self, slave_id)\n--\n\n"},
      {"reset_default_settings",
       as_cfunction(&slave_query<"PyModbusClient.reset_default_settings()", &orvik::reset_default_settings_async>),
       kArgs, "reset_default_settings($self, slave_id)\n--\n\n"},
      {"factory_set_key", as_cfunction(&factory_set_key), kArgs,
       "factory_set_key($self, slave_id, key)\n--\n\nFactory Functions"},
      {"factory_set_device_sn", as_cfunction(&factory_set_device_sn), kArgs,
       "factory_set_device_sn($self, slave_id, sn)\n--\n\n"},
      {"factory_set_sku_type", as_cfunction(&factory_set_sku_type), kArgs,
       "factory_set_sku_type($self, slave_id, sku_type)\n--\n\n"},
      {"factory_set_stall_durations", as_cfunction(&factory_set_stall_durations), kArgs,
       "factory_set_stall_durations($self, slave_id, durations)\n--\n\n"},
      {"factory_set_stall_currents", as_cfunction(&factory_set_stall_currents), kArgs,
       "factory_set_stall_currents($self, slave_id, level, currents)\n--\n\n"},
      {"factory_set_finger_pwms", as_cfunction(&factory_set_finger_pwms), kArgs,
       "factory_set_finger_pwms($self, slave_id, level, pwms)\n--\n\n"},
      {"factory_get_stall_durations",
       as_cfunction(&slave_query<"PyModbusClient.factory_get_stall_durations()",
                                 &orvik::factory_get_stall_durations_async>),
       kArgs, "factory_get_stall_durations($self, slave_id)\n--\n\n"},
      {"factory_get_stall_currents", as_cfunction(&factory_get_stall_currents), kArgs,
       "factory_get_stall_currents($self, slave_id, level)\n--\n\n"},
      {"factory_get_finger_pwms", as_cfunction(&factory_get_finger_pwms), kArgs,
       "factory_get_finger_pwms($self, slave_id, level)\n--\n\n"},
      {"start_dfu", as_cfunction(&start_dfu), kArgs,
       "start_dfu($self, slave_id, dfu_file_path, wait_secs, dfu_state_cb, dfu_progress_cb)\n--\n\n"},
  };
  return spec;
}

}  // namespace

Class<SharedModbusCtx>& client_class() {
  static auto* cls = new Class<SharedModbusCtx>(&client_spec);
  return *cls;
}

}  // namespace vexa::py
