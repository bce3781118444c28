// The hand's operations over Modbus: register commands shared by several operations, and one
// hand operation per hand-client method (the method's name followed by _async), each described
// beside its body and run in the frame of operation.hpp. Each is called as
// `get_device_info_async(ctx, slave_id)` and returns the operation's awaitable.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modbus/modbus_ctx.hpp"
#include "modbus/shared_modbus_ctx.hpp"
#include "orvik/enums.hpp"
#include "orvik/operation.hpp"
#include "orvik/records.hpp"
#include "utils/call_off.hpp"
#include "utils/error.hpp"

namespace vexa::orvik {

// ---- register commands (the caller holds the context's lock) -------------------------------------

// Restarts the hand: requires a Modbus firmware type, logs "send reboot command", writes 1 to
// SetReboot once (an exception reply or silence counts as sent).
asio::awaitable<Result<void>> reboot(modbus::ModbusCtx& ctx, std::uint8_t slave_id);
// Second generation only: [finger - 1, position, milliseconds] from PositionAndTimeSingle.
asio::awaitable<Result<void>> set_finger_position_with_millis(modbus::ModbusCtx& ctx, std::uint8_t slave_id,
                                                              FingerId finger_id, std::uint16_t position,
                                                              std::uint16_t milliseconds);
// command x 256 + sequence into ActionCmd; no firmware check.
asio::awaitable<Result<void>> set_action_cmd(modbus::ModbusCtx& ctx, std::uint8_t slave_id, ActionSequenceId action_id,
                                             ActionCmd command);

// ---- identity ------------------------------------------------------------------------------------

extern const HandOperation<DeviceInfo(std::uint8_t slave_id)> get_device_info_async;
extern const HandOperation<std::string(std::uint8_t slave_id)> get_device_sn_async;
extern const HandOperation<std::string(std::uint8_t slave_id)> get_device_fw_version_async;
extern const HandOperation<std::uint16_t(std::uint8_t slave_id)> get_touch_sensor_enabled_async;
extern const HandOperation<std::vector<std::string>(std::uint8_t slave_id)> get_touch_sensor_fw_versions_async;
extern const HandOperation<SkuType(std::uint8_t slave_id)> get_sku_type_async;
extern const HandOperation<std::uint16_t(std::uint8_t slave_id)> get_voltage_async;
extern const HandOperation<ButtonPressEvent(std::uint8_t slave_id)> get_button_event_async;

// ---- bus settings and restart -----------------------------------------------------------------

extern const HandOperation<SerialPortCfg(std::uint8_t slave_id)> get_serialport_cfg_async;
extern const HandOperation<Baudrate(std::uint8_t slave_id)> get_serialport_baudrate_async;
extern const HandOperation<bool(std::uint8_t slave_id)> get_auto_calibration_enabled_async;
extern const HandOperation<bool(std::uint8_t slave_id)> get_turbo_mode_enabled_async;
extern const HandOperation<void(std::uint8_t slave_id)> reboot_async;
extern const HandOperation<void(std::uint8_t slave_id, Baudrate baudrate)> set_serialport_baudrate_async;
extern const HandOperation<void(std::uint8_t slave_id, std::uint8_t new_id)> set_slave_id_async;
// Opens a context on a bridge worker (the open blocks that worker briefly). A failure is logged at
// Error as "Failed to open Modbus: " and returned as "Failed to open Modbus context: ", each
// followed by the serial facility's text.
asio::awaitable<Result<modbus::SharedModbusCtx>> modbus_open_async(std::string port_name, std::uint32_t baudrate,
                                                                   std::uint8_t slave_id);
// The client a give-up-able open makes, held here until its caller takes it: a give-up takes it
// first (at the moment of the give-up) and closes its port in the port's line.
class OpenedClient {
 public:
  // The client, once; empty after a give-up.
  std::optional<modbus::SharedModbusCtx> take();

  // Holds the client for its caller.
  void keep(modbus::SharedModbusCtx ctx);

 private:
  std::mutex gate_;
  std::optional<modbus::SharedModbusCtx> ctx_;
};

// modbus_open_async with its give-up: an open given up closes the port it opened (or will open),
// and every open of the same port booked after the give-up, by any object, is served after that.
utils::WithCallOff<Result<std::shared_ptr<OpenedClient>>> modbus_open_give_up(std::string port_name,
                                                                              std::uint32_t baudrate,
                                                                              std::uint8_t slave_id);
// Disconnects the client once every operation queued before it has ended.
extern const HandOperation<void()> modbus_close_async;

// ---- finger motion ---------------------------------------------------------------------------

// Every list written one value per finger holds 1 to 6 values (see finger_lists.hpp); the
// second generation's exactly-six rules break down as before.
extern const HandOperation<void(std::uint8_t slave_id, std::vector<std::uint16_t> positions)>
    set_finger_positions_async;
extern const HandOperation<void(std::uint8_t slave_id, FingerId finger_id, std::int16_t speed)> set_finger_speed_async;
extern const HandOperation<void(std::uint8_t slave_id, std::vector<std::int16_t> speeds)> set_finger_speeds_async;
extern const HandOperation<void(std::uint8_t slave_id, std::vector<std::int16_t> currents)> set_finger_currents_async;
extern const HandOperation<void(std::uint8_t slave_id, std::vector<std::int16_t> pwms)> set_finger_pwms_async;
extern const HandOperation<void(std::uint8_t slave_id, FingerId finger_id, std::uint16_t position)>
    set_finger_position_async;
extern const HandOperation<void(std::uint8_t slave_id, FingerId finger_id, std::uint16_t position,
                                std::uint16_t milliseconds)>
    set_finger_position_with_millis_async;
extern const HandOperation<void(std::uint8_t slave_id, FingerId finger_id, std::uint16_t position, std::uint16_t speed)>
    set_finger_position_with_speed_async;
extern const HandOperation<void(std::uint8_t slave_id, std::vector<std::uint16_t> positions,
                                std::vector<std::uint16_t> durations)>
    set_finger_positions_and_durations_async;
extern const HandOperation<void(std::uint8_t slave_id, std::vector<std::uint16_t> positions,
                                std::vector<std::uint16_t> speeds)>
    set_finger_positions_and_speeds_async;
extern const HandOperation<void(std::uint8_t slave_id, FingerId finger_id, std::int16_t current)>
    set_finger_current_async;
extern const HandOperation<void(std::uint8_t slave_id, FingerId finger_id, std::int16_t pwm)> set_finger_pwm_async;

// ---- finger state --------------------------------------------------------------------------------

extern const HandOperation<MotorStatusData(std::uint8_t slave_id)> get_motor_status_async;
extern const HandOperation<std::vector<std::uint16_t>(std::uint8_t slave_id)> get_motor_state_async;
extern const HandOperation<std::vector<std::uint16_t>(std::uint8_t slave_id)> get_finger_positions_async;
extern const HandOperation<std::vector<std::int16_t>(std::uint8_t slave_id)> get_finger_speeds_async;
extern const HandOperation<std::vector<std::int16_t>(std::uint8_t slave_id)> get_finger_currents_async;

// ---- finger limits and parameters (second generation) -------------------------------------------

extern const HandOperation<std::uint16_t(std::uint8_t slave_id, FingerId finger_id)> get_finger_min_position_async;
extern const HandOperation<std::uint16_t(std::uint8_t slave_id, FingerId finger_id)> get_finger_max_position_async;
extern const HandOperation<std::uint16_t(std::uint8_t slave_id, FingerId finger_id)> get_finger_max_current_async;
extern const HandOperation<std::uint16_t(std::uint8_t slave_id, FingerId finger_id)> get_finger_max_speed_async;
extern const HandOperation<std::uint16_t(std::uint8_t slave_id, FingerId finger_id)> get_finger_protect_current_async;
extern const HandOperation<void(std::uint8_t slave_id, FingerId finger_id, std::uint16_t position)>
    set_finger_min_position_async;
extern const HandOperation<void(std::uint8_t slave_id, FingerId finger_id, std::uint16_t position)>
    set_finger_max_position_async;
extern const HandOperation<void(std::uint8_t slave_id, FingerId finger_id, std::uint16_t speed)>
    set_finger_max_speed_async;
extern const HandOperation<void(std::uint8_t slave_id, FingerId finger_id, std::uint16_t current)>
    set_finger_max_current_async;
extern const HandOperation<void(std::uint8_t slave_id, FingerId finger_id, std::uint16_t current)>
    set_finger_protect_current_async;
extern const HandOperation<void(std::uint8_t slave_id, FingerUnitMode mode)> set_finger_unit_mode_async;
extern const HandOperation<FingerUnitMode(std::uint8_t slave_id)> get_finger_unit_mode_async;
extern const HandOperation<std::uint16_t(std::uint8_t slave_id)> get_thumb_aux_lock_current_async;
extern const HandOperation<void(std::uint8_t slave_id, std::uint16_t lock_current)> set_thumb_aux_lock_current_async;

// ---- force level, LED, turbo, calibration, default gesture -------------------------------------

// The confirmation the hand wants in ResetGesture and ResetSettings before it resets either.
inline constexpr std::uint16_t kResetConfirmationCode = 0xA5A5;

extern const HandOperation<ForceLevel(std::uint8_t slave_id)> get_force_level_async;
extern const HandOperation<void(std::uint8_t slave_id, ForceLevel force_level)> set_force_level_async;
extern const HandOperation<LedInfo(std::uint8_t slave_id)> get_led_info_async;
extern const HandOperation<void(std::uint8_t slave_id, LedInfo led_info)> set_led_info_async;
// The second generation keeps turbo and calibration in its own registers (Turbo 1065, the
// interval from 1066, AutoCalibration 1068, ManualCalibration 1069); where the first
// generation's numbers lie, it keeps motion registers.
extern const HandOperation<TurboConfig(std::uint8_t slave_id)> get_turbo_config_async;
extern const HandOperation<void(std::uint8_t slave_id, TurboConfig turbo_config)> set_turbo_config_async;
extern const HandOperation<void(std::uint8_t slave_id, bool enabled)> set_turbo_mode_enabled_async;
extern const HandOperation<void(std::uint8_t slave_id, bool enabled)> set_position_auto_calibration_async;
extern const HandOperation<void(std::uint8_t slave_id)> calibrate_position_async;
extern const HandOperation<void(std::uint8_t slave_id)> reset_default_gesture_async;

// ---- touch sensors (V1Touch; other firmware takes the deprecated path) ---------------------------

extern const HandOperation<TouchRawData(std::uint8_t slave_id)> get_touch_sensor_raw_data_async;
extern const HandOperation<std::vector<TouchSensorStatus>(std::uint8_t slave_id)> get_touch_sensor_status_async;
// `bits`: bit 0 the thumb to bit 4 the pinky; bits 5 to 7 are ignored.
extern const HandOperation<void(std::uint8_t slave_id, std::uint8_t bits)> touch_sensor_setup_async;
extern const HandOperation<void(std::uint8_t slave_id, std::uint8_t bits)> touch_sensor_calibrate_async;
extern const HandOperation<void(std::uint8_t slave_id, std::uint8_t bits)> touch_sensor_reset_async;

// ---- action sequences ----------------------------------------------------------------------------

// One row of a stored gesture as the hand's data window takes it.
using ActionRow = std::array<std::uint16_t, 20>;
// The hand gives a sequence's row count back in one byte, whatever a transfer wrote to the 16-bit
// count register: a longer sequence could be stored but never read back whole.
inline constexpr std::size_t kMaxActionRows = 255;

extern const HandOperation<ActionSequence(std::uint8_t slave_id, ActionSequenceId action_id)> get_action_sequence_async;
extern const HandOperation<void(std::uint8_t slave_id, ActionSequenceId action_id)> run_action_sequence_async;
// Reads no firmware type. Callers keep to kMaxActionRows rows; the count register takes the count
// modulo 65536.
extern const HandOperation<void(std::uint8_t slave_id, ActionSequenceId action_id, std::vector<ActionRow> rows)>
    transfer_action_sequence_async;

// ---- defaults and factory settings ---------------------------------------------------------------

extern const HandOperation<void(std::uint8_t slave_id)> reset_default_settings_async;
extern const HandOperation<void(std::uint8_t slave_id, SkuType sku_type)> factory_set_sku_type_async;
// Texts of at most 20 UTF-8 bytes, padded with zero words to their ten registers.
extern const HandOperation<void(std::uint8_t slave_id, std::string key)> factory_set_key_async;
extern const HandOperation<void(std::uint8_t slave_id, std::string sn)> factory_set_device_sn_async;
// First generation only. Lists hold 1 to 6 values, one per finger from the thumb.
extern const HandOperation<void(std::uint8_t slave_id, std::vector<std::uint16_t> durations)>
    factory_set_stall_durations_async;
extern const HandOperation<void(std::uint8_t slave_id, ForceLevel level, std::vector<std::uint16_t> pwms)>
    factory_set_finger_pwms_async;
extern const HandOperation<void(std::uint8_t slave_id, ForceLevel level, std::vector<std::uint16_t> currents)>
    factory_set_stall_currents_async;
extern const HandOperation<std::vector<std::uint16_t>(std::uint8_t slave_id)> factory_get_stall_durations_async;
extern const HandOperation<std::vector<std::uint16_t>(std::uint8_t slave_id, ForceLevel level)>
    factory_get_stall_currents_async;
extern const HandOperation<std::vector<std::uint16_t>(std::uint8_t slave_id, ForceLevel level)>
    factory_get_finger_pwms_async;

}  // namespace vexa::orvik
