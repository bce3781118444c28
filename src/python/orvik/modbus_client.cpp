// PyModbusClient: the constructor opens the port at once; every method takes its place in the
// client's line, converts its arguments and hands one hand operation to the asyncio bridge.
#include "python/orvik/modbus_client.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "orvik/api.hpp"
#include "python/orvik/client_checks.hpp"
#include "python/orvik/records.hpp"
#include "python/orvik/upgrade_methods.hpp"
#include "python/rows.hpp"
#include "utils/resource_lines.hpp"

namespace vexa::py {

namespace {

using modbus::SharedModbusCtx;

// The port is opened here, on the calling thread, before the object exists: a port that cannot
// be opened breaks the constructor down with the serial facility's text. It waits its turn in the
// port's line first, so that a give-up or a close of the port made before it has let the port go;
// the interpreter lock is let go meanwhile, since what it waits for may log.
SharedModbusCtx open_client(std::string port_name, std::uint32_t baudrate, std::uint8_t slave_id) {
  // The turn is taken while the interpreter lock is still held, so the place in the port's line
  // follows the order in which Python code constructs its clients. Taking it after the lock is let
  // go would allow another thread to slip in front.
  utils::ResourceTurn turn = utils::ResourceTurn::take(port_name);
  // It is declared out here, still empty, because the macro below opens a brace block. A Held made
  // inside that block would be destroyed at its end, and the port's turn would be gone before the
  // open. Kept here, it lasts until the function returns and so covers the open itself.
  std::optional<utils::ResourceTurn::Held> port_turn;
  // The macro saves the thread state and opens a block, and its partner restores the state and
  // closes the block. Nothing between the two may touch Python objects or return early, since the
  // restore would then be skipped.
  Py_BEGIN_ALLOW_THREADS;
  port_turn.emplace(turn.acquire_blocking());
  Py_END_ALLOW_THREADS;
  // This runs with both the port's turn and the interpreter lock held. The turn has to come first,
  // because an earlier holder of the same port may still have it open.
  auto ctx = modbus::open_modbus_ctx(port_name, baudrate, slave_id);
  // The next line dereferences ctx, so this branch must never come back. It relies on breakdown
  // leaving by an exception.
  if (!ctx) breakdown(ctx.error().message);
  // The opened context is moved into the shared handle before the locals are destroyed. The turn
  // is therefore given up only once the returned object exists, and port_turn goes before turn, in
  // reverse order of declaration.
  return SharedModbusCtx(std::move(*ctx));
}

// The client is borrowed only while a call takes its place in the line: the operation's first
// stretch runs on this thread and may run Python code (logging handlers) that uses the client too.
SharedModbusCtx reserve(const SharedModbusCtx& ctx) { return ctx.reserved(); }

using Client = Rows<"PyModbusClient", &class_of<SharedModbusCtx>, &reserve>;
using SlaveId = Int<"slave_id", std::uint8_t>;
using Finger = Enum<"finger_id", orvik::FingerId>;
using Level = Enum<"level", orvik::ForceLevel>;
using U16 = std::uint16_t;
using I16 = std::int16_t;

// Builds the class description that class_of hands to Class by address. A row ties a Python name
// to one operation, and the converters after it stand in the order of the Python arguments. The
// set_finger_position row, for example, lists SlaveId, Finger and an unsigned 16-bit position,
// which gives the call (slave_id, finger_id, position). Each row starts with SlaveId, so a call
// names its device itself even though the constructor took a slave_id too.
ClassSpec client_spec() {
  using namespace orvik;
  // Only the constructor and the method table are set in this function. Whatever else
  // Client::spec() has filled in is kept as it is.
  ClassSpec spec = Client::spec();
  // The converters must match the parameters of open_client in order and type: text, 32-bit
  // baudrate, 8-bit slave_id. The baudrate is a plain integer here, while set_serialport_baudrate
  // takes the Baudrate enum.
  spec.constructor =
      Client::constructor<&open_client, PathText<"port_name">, Int<"baudrate", std::uint32_t>, SlaveId>();
  // In the order of the class's method table.
  spec.methods = {
      Client::method<"get_device_info", &get_device_info_async, SlaveId>(),
      Client::method<"get_device_sn", &get_device_sn_async, SlaveId>(),
      Client::method<"get_device_fw_version", &get_device_fw_version_async, SlaveId>(),
      Client::method<"get_touch_sensor_enabled", &get_touch_sensor_enabled_async, SlaveId>(),
      Client::method<"get_touch_sensor_fw_versions", &get_touch_sensor_fw_versions_async, SlaveId>(),
      Client::method<"get_sku_type", &get_sku_type_async, SlaveId>(),
      Client::method<"get_serialport_cfg", &get_serialport_cfg_async, SlaveId>(),
      Client::method<"get_serialport_baudrate", &get_serialport_baudrate_async, SlaveId>(),
      Client::method<"get_force_level", &get_force_level_async, SlaveId>(),
      Client::method<"get_voltage", &get_voltage_async, SlaveId>(),
      Client::method<"get_auto_calibration_enabled", &get_auto_calibration_enabled_async, SlaveId>(),
      Client::method<"get_turbo_mode_enabled", &get_turbo_mode_enabled_async, SlaveId>(),
      Client::method<"get_turbo_config", &get_turbo_config_async, SlaveId>(),
      Client::method<"get_led_info", &get_led_info_async, SlaveId>(),
      Client::method<"get_button_event", &get_button_event_async, SlaveId>(),
      Client::method<"get_motor_state", &get_motor_state_async, SlaveId>(),
      Client::method<"get_finger_positions", &get_finger_positions_async, SlaveId>(),
      Client::method<"get_finger_speeds", &get_finger_speeds_async, SlaveId>(),
      Client::method<"get_finger_currents", &get_finger_currents_async, SlaveId>(),
      Client::method<"get_motor_status", &get_motor_status_async, SlaveId>(),
      Client::method<"get_touch_sensor_raw_data", &get_touch_sensor_raw_data_async, SlaveId>(),
      Client::method<"get_touch_sensor_status", &get_touch_sensor_status_async, SlaveId>(),
      Client::method<"get_action_sequence", &get_action_sequence_async, SlaveId, Enum<"action_id", ActionSequenceId>>(),
      Client::method<"run_action_sequence", &run_action_sequence_async, SlaveId, Enum<"action_id", ActionSequenceId>>(),
      Client::method<"transfer_action_sequence", &transfer_action_sequence_async, SlaveId,
                     Enum<"action_id", ActionSequenceId>, Arg<"sequences", &to_action_rows>>(),
      Client::method<"reboot", &reboot_async, SlaveId>(),
      Client::method<"set_serialport_baudrate", &set_serialport_baudrate_async, SlaveId, Enum<"baudrate", Baudrate>>(),
      Client::method<"set_slave_id", &set_slave_id_async, SlaveId, Int<"new_id", std::uint8_t>>(),
      Client::method<"set_force_level", &set_force_level_async, SlaveId, Enum<"force_level", ForceLevel>>(),
      Client::method<"set_position_auto_calibration", &set_position_auto_calibration_async, SlaveId, Flag<"enabled">>(),
      Client::method<"calibrate_position", &calibrate_position_async, SlaveId>(),
      Client::method<"set_turbo_mode_enabled", &set_turbo_mode_enabled_async, SlaveId, Flag<"enabled">>(),
      Client::method<"set_turbo_config", &set_turbo_config_async, SlaveId, Record<"turbo_config", TurboConfig>>(),
      Client::method<"set_led_info", &set_led_info_async, SlaveId, Record<"led_info", LedInfo>>(),
      Client::method<"set_finger_position", &set_finger_position_async, SlaveId, Finger, Int<"position", U16>>(),
      Client::method<"set_finger_position_with_millis", &set_finger_position_with_millis_async, SlaveId, Finger,
                     Int<"position", U16>, Int<"milliseconds", U16>>(),
      Client::method<"set_finger_position_with_speed", &set_finger_position_with_speed_async, SlaveId, Finger,
                     Int<"position", U16>, Int<"speed", U16>>(),
      // The list rule of this method depends on the firmware type (the second generation breaks
      // down on any count but six), which only the operation reads under the lock.
      Client::method<"set_finger_positions", &set_finger_positions_async, SlaveId, IntList<"positions", U16>>(),
      Client::method<
          "set_finger_positions_and_durations",
          &paired<&set_finger_positions_and_durations_async, "Positions and durations must have the same length">,
          SlaveId, IntList<"positions", U16>, IntList<"durations", U16>>(),
      Client::method<"set_finger_positions_and_speeds",
                     &paired<&set_finger_positions_and_speeds_async, "Positions and speeds must have the same length">,
                     SlaveId, IntList<"positions", U16>, IntList<"speeds", U16>>(),
      Client::method<"set_finger_unit_mode", &set_finger_unit_mode_async, SlaveId, Enum<"mode", FingerUnitMode>>(),
      Client::method<"get_finger_unit_mode", &get_finger_unit_mode_async, SlaveId>(),
      Client::method<"set_thumb_aux_lock_current", &set_thumb_aux_lock_current_async, SlaveId,
                     Int<"lock_current", U16>>(),
      Client::method<"get_thumb_aux_lock_current", &get_thumb_aux_lock_current_async, SlaveId>(),
      Client::method<"set_finger_protect_current", &set_finger_protect_current_async, SlaveId, Finger,
                     Int<"current", U16>>(),
      Client::method<"get_finger_protect_current", &get_finger_protect_current_async, SlaveId, Finger>(),
      Client::method<"get_finger_min_position", &get_finger_min_position_async, SlaveId, Finger>(),
      Client::method<"get_finger_max_position", &get_finger_max_position_async, SlaveId, Finger>(),
      Client::method<"get_finger_max_current", &get_finger_max_current_async, SlaveId, Finger>(),
      Client::method<"get_finger_max_speed", &get_finger_max_speed_async, SlaveId, Finger>(),
      Client::method<"set_finger_min_position", &set_finger_min_position_async, SlaveId, Finger,
                     Int<"position", U16>>(),
      Client::method<"set_finger_max_position", &set_finger_max_position_async, SlaveId, Finger,
                     Int<"position", U16>>(),
      Client::method<"set_finger_max_current", &set_finger_max_current_async, SlaveId, Finger, Int<"current", U16>>(),
      Client::method<"set_finger_max_speed", &set_finger_max_speed_async, SlaveId, Finger, Int<"speed", U16>>(),
      Client::method<"set_finger_speed", &set_finger_speed_async, SlaveId, Finger, Int<"speed", I16>>(),
      Client::method<"set_finger_current", &set_finger_current_async, SlaveId, Finger, Int<"current", I16>>(),
      Client::method<"set_finger_pwm", &set_finger_pwm_async, SlaveId, Finger, Int<"pwm", I16>>(),
      Client::method<"set_finger_speeds", &per_finger<&set_finger_speeds_async, "Error setting finger speeds: ">,
                     SlaveId, IntList<"speeds", I16>>(),
      Client::method<"set_finger_currents", &per_finger<&set_finger_currents_async, "Error setting finger currents: ">,
                     SlaveId, IntList<"currents", I16>>(),
      Client::method<"set_finger_pwms", &per_finger<&set_finger_pwms_async, "Error setting finger pwms: ">, SlaveId,
                     IntList<"pwms", I16>>(),
      Client::method<"touch_sensor_setup", &touch_sensor_setup_async, SlaveId, Int<"bits", std::uint8_t>>(),
      Client::method<"touch_sensor_reset", &touch_sensor_reset_async, SlaveId, Int<"bits", std::uint8_t>>(),
      Client::method<"touch_sensor_calibrate", &touch_sensor_calibrate_async, SlaveId, Int<"bits", std::uint8_t>>(),
      Client::method<"reset_default_gesture", &reset_default_gesture_async, SlaveId>(),
      Client::method<"reset_default_settings", &reset_default_settings_async, SlaveId>(),
      Client::method<"factory_set_key", &factory_set_key_async, SlaveId, Text<"key">>("Factory Functions"),
      Client::method<"factory_set_device_sn", &factory_set_device_sn_async, SlaveId, Text<"sn">>(),
      Client::method<"factory_set_sku_type", &factory_set_sku_type_async, SlaveId, Enum<"sku_type", SkuType>>(),
      Client::method<"factory_set_stall_durations", &factory_set_stall_durations_async, SlaveId,
                     IntList<"durations", U16>>(),
      Client::method<"factory_set_stall_currents", &factory_set_stall_currents_async, SlaveId, Level,
                     IntList<"currents", U16>>(),
      Client::method<"factory_set_finger_pwms", &factory_set_finger_pwms_async, SlaveId, Level, IntList<"pwms", U16>>(),
      Client::method<"factory_get_stall_durations", &factory_get_stall_durations_async, SlaveId>(),
      Client::method<"factory_get_stall_currents", &factory_get_stall_currents_async, SlaveId, Level>(),
      Client::method<"factory_get_finger_pwms", &factory_get_finger_pwms_async, SlaveId, Level>(),
      Client::method<"start_dfu", &start_dfu, SlaveId, PathText<"dfu_file_path">, Int<"wait_secs", std::uint64_t>,
                     Object<"dfu_state_cb">, Object<"dfu_progress_cb">>(),
  };
  // Integer widths in the rows above are part of each method's contract. Speeds, currents and pwms
  // sent to the fingers are I16 (-32768 to 32767), whereas positions, durations and limits are U16
  // (0 to 65535), so set_finger_speed takes a negative value and set_finger_max_speed has no room
  // for one. The same word can differ between rows: set_finger_pwms is signed,
  // factory_set_finger_pwms is not. Rows whose lists are checked wrap the operation in paired or
  // per_finger, which also carry the error text.
  return spec;
}

}  // namespace

// The specialization is declared in the header, and that declaration has to be seen before the
// Client alias above names class_of for this type. It stands outside the unnamed namespace so that
// it is the very function other sources link to, while client_spec stays local to this one.
template <>
Class<SharedModbusCtx>& class_of<SharedModbusCtx>() {
  // The static is set up once, on the first call, and C++ makes that first call thread-safe. If
  // the set-up throws, the next call tries again. The object is never deleted, so no destructor
  // runs at process exit, when the interpreter may already be gone, and the returned reference
  // stays valid throughout. What is passed is the address of client_spec and not a finished spec,
  // so this line itself builds no method table.
  static auto* cls = new Class<SharedModbusCtx>(&client_spec);
  return *cls;
}

}  // namespace vexa::py
