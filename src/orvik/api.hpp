// The hand's operations over Modbus: register commands shared by several operations, and one
// asynchronous body per hand-client method (the method's name followed by _async), each run in
// the frame of operation.hpp.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "modbus/modbus_ctx.hpp"
#include "modbus/shared_modbus_ctx.hpp"
#include "orvik/enums.hpp"
#include "orvik/records.hpp"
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

asio::awaitable<Result<DeviceInfo>> get_device_info_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<std::string>> get_device_sn_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<std::string>> get_device_fw_version_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<std::uint16_t>> get_touch_sensor_enabled_async(modbus::SharedModbusCtx ctx,
                                                                      std::uint8_t slave_id);
asio::awaitable<Result<std::vector<std::string>>> get_touch_sensor_fw_versions_async(modbus::SharedModbusCtx ctx,
                                                                                     std::uint8_t slave_id);
asio::awaitable<Result<SkuType>> get_sku_type_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<std::uint16_t>> get_voltage_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<ButtonPressEvent>> get_button_event_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);

// ---- bus settings and restart -----------------------------------------------------------------

asio::awaitable<Result<SerialPortCfg>> get_serialport_cfg_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<Baudrate>> get_serialport_baudrate_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<bool>> get_auto_calibration_enabled_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<bool>> get_turbo_mode_enabled_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<void>> reboot_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<void>> set_serialport_baudrate_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                            Baudrate baudrate);
asio::awaitable<Result<void>> set_slave_id_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                 std::uint8_t new_id);
// Opens a context on a bridge worker (the open blocks that worker briefly). A failure is logged at
// Error as "Failed to open Modbus: " and returned as "Failed to open Modbus context: ", each
// followed by the serial facility's text.
asio::awaitable<Result<modbus::SharedModbusCtx>> modbus_open_async(std::string port_name, std::uint32_t baudrate,
                                                                   std::uint8_t slave_id);
// Disconnects the client once every operation queued before it has ended.
asio::awaitable<Result<void>> modbus_close_async(modbus::SharedModbusCtx ctx);

// ---- finger motion ---------------------------------------------------------------------------

// Every list written one value per finger holds 1 to 6 values (see finger_lists.hpp); the
// second generation's exactly-six rules break down as before.
asio::awaitable<Result<void>> set_finger_positions_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                         std::vector<std::uint16_t> positions);
asio::awaitable<Result<void>> set_finger_speed_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                     FingerId finger_id, std::int16_t speed);
asio::awaitable<Result<void>> set_finger_speeds_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                      std::vector<std::int16_t> speeds);
asio::awaitable<Result<void>> set_finger_currents_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                        std::vector<std::int16_t> currents);
asio::awaitable<Result<void>> set_finger_pwms_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                    std::vector<std::int16_t> pwms);
asio::awaitable<Result<void>> set_finger_position_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                        FingerId finger_id, std::uint16_t position);
asio::awaitable<Result<void>> set_finger_position_with_millis_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                    FingerId finger_id, std::uint16_t position,
                                                                    std::uint16_t milliseconds);
asio::awaitable<Result<void>> set_finger_position_with_speed_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                   FingerId finger_id, std::uint16_t position,
                                                                   std::uint16_t speed);
asio::awaitable<Result<void>> set_finger_positions_and_durations_async(modbus::SharedModbusCtx ctx,
                                                                       std::uint8_t slave_id,
                                                                       std::vector<std::uint16_t> positions,
                                                                       std::vector<std::uint16_t> durations);
asio::awaitable<Result<void>> set_finger_positions_and_speeds_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                    std::vector<std::uint16_t> positions,
                                                                    std::vector<std::uint16_t> speeds);
asio::awaitable<Result<void>> set_finger_current_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                       FingerId finger_id, std::int16_t current);
asio::awaitable<Result<void>> set_finger_pwm_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                   FingerId finger_id, std::int16_t pwm);

// ---- finger state --------------------------------------------------------------------------------

asio::awaitable<Result<MotorStatusData>> get_motor_status_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<std::vector<std::uint16_t>>> get_motor_state_async(modbus::SharedModbusCtx ctx,
                                                                          std::uint8_t slave_id);
asio::awaitable<Result<std::vector<std::uint16_t>>> get_finger_positions_async(modbus::SharedModbusCtx ctx,
                                                                               std::uint8_t slave_id);
asio::awaitable<Result<std::vector<std::int16_t>>> get_finger_speeds_async(modbus::SharedModbusCtx ctx,
                                                                           std::uint8_t slave_id);
asio::awaitable<Result<std::vector<std::int16_t>>> get_finger_currents_async(modbus::SharedModbusCtx ctx,
                                                                             std::uint8_t slave_id);

// ---- finger limits and parameters (second generation) -------------------------------------------

asio::awaitable<Result<std::uint16_t>> get_finger_min_position_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                     FingerId finger_id);
asio::awaitable<Result<std::uint16_t>> get_finger_max_position_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                     FingerId finger_id);
asio::awaitable<Result<std::uint16_t>> get_finger_max_current_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                    FingerId finger_id);
asio::awaitable<Result<std::uint16_t>> get_finger_max_speed_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                  FingerId finger_id);
asio::awaitable<Result<std::uint16_t>> get_finger_protect_current_async(modbus::SharedModbusCtx ctx,
                                                                        std::uint8_t slave_id, FingerId finger_id);
asio::awaitable<Result<void>> set_finger_min_position_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                            FingerId finger_id, std::uint16_t position);
asio::awaitable<Result<void>> set_finger_max_position_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                            FingerId finger_id, std::uint16_t position);
asio::awaitable<Result<void>> set_finger_max_speed_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                         FingerId finger_id, std::uint16_t speed);
asio::awaitable<Result<void>> set_finger_max_current_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                           FingerId finger_id, std::uint16_t current);
asio::awaitable<Result<void>> set_finger_protect_current_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                               FingerId finger_id, std::uint16_t current);
asio::awaitable<Result<void>> set_finger_unit_mode_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                         FingerUnitMode mode);
asio::awaitable<Result<FingerUnitMode>> get_finger_unit_mode_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<std::uint16_t>> get_thumb_aux_lock_current_async(modbus::SharedModbusCtx ctx,
                                                                        std::uint8_t slave_id);
asio::awaitable<Result<void>> set_thumb_aux_lock_current_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                               std::uint16_t lock_current);

// ---- force level, LED, turbo, calibration, default gesture -------------------------------------

// The confirmation the hand wants in ResetGesture and ResetSettings before it resets either.
inline constexpr std::uint16_t kResetConfirmationCode = 0xA5A5;

asio::awaitable<Result<ForceLevel>> get_force_level_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<void>> set_force_level_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                    ForceLevel force_level);
asio::awaitable<Result<LedInfo>> get_led_info_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<void>> set_led_info_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id, LedInfo led_info);
// The second generation keeps turbo and calibration in its own registers (Turbo 1065, the
// interval from 1066, AutoCalibration 1068, ManualCalibration 1069); where the first
// generation's numbers lie, it keeps motion registers.
asio::awaitable<Result<TurboConfig>> get_turbo_config_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<void>> set_turbo_config_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                     TurboConfig turbo_config);
asio::awaitable<Result<void>> set_turbo_mode_enabled_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                           bool enabled);
asio::awaitable<Result<void>> set_position_auto_calibration_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                  bool enabled);
asio::awaitable<Result<void>> calibrate_position_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<void>> reset_default_gesture_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);

// ---- touch sensors (V1Touch; other firmware takes the deprecated path) ---------------------------

asio::awaitable<Result<TouchRawData>> get_touch_sensor_raw_data_async(modbus::SharedModbusCtx ctx,
                                                                      std::uint8_t slave_id);
asio::awaitable<Result<std::vector<TouchSensorStatus>>> get_touch_sensor_status_async(modbus::SharedModbusCtx ctx,
                                                                                      std::uint8_t slave_id);
// `bits`: bit 0 the thumb to bit 4 the pinky; bits 5 to 7 are ignored.
asio::awaitable<Result<void>> touch_sensor_setup_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                       std::uint8_t bits);
asio::awaitable<Result<void>> touch_sensor_calibrate_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                           std::uint8_t bits);
asio::awaitable<Result<void>> touch_sensor_reset_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                       std::uint8_t bits);

// ---- action sequences ----------------------------------------------------------------------------

// One row of a stored gesture as the hand's data window takes it.
using ActionRow = std::array<std::uint16_t, 20>;

asio::awaitable<Result<ActionSequence>> get_action_sequence_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                  ActionSequenceId action_id);
asio::awaitable<Result<void>> run_action_sequence_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                        ActionSequenceId action_id);
// Reads no firmware type. The row count register is 16 bits wide: callers keep to 65535 rows.
asio::awaitable<Result<void>> transfer_action_sequence_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                             ActionSequenceId action_id, std::vector<ActionRow> rows);

// ---- defaults and factory settings ---------------------------------------------------------------

asio::awaitable<Result<void>> reset_default_settings_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id);
asio::awaitable<Result<void>> factory_set_sku_type_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                         SkuType sku_type);
// Texts of at most 20 UTF-8 bytes, padded with zero words to their ten registers.
asio::awaitable<Result<void>> factory_set_key_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                    std::string key);
asio::awaitable<Result<void>> factory_set_device_sn_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                          std::string sn);
// First generation only. Lists hold 1 to 6 values, one per finger from the thumb.
asio::awaitable<Result<void>> factory_set_stall_durations_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                std::vector<std::uint16_t> durations);
asio::awaitable<Result<void>> factory_set_finger_pwms_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                            ForceLevel level, std::vector<std::uint16_t> pwms);
asio::awaitable<Result<void>> factory_set_stall_currents_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                               ForceLevel level, std::vector<std::uint16_t> currents);
asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_stall_durations_async(modbus::SharedModbusCtx ctx,
                                                                                      std::uint8_t slave_id);
asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_stall_currents_async(modbus::SharedModbusCtx ctx,
                                                                                     std::uint8_t slave_id,
                                                                                     ForceLevel level);
asio::awaitable<Result<std::vector<std::uint16_t>>> factory_get_finger_pwms_async(modbus::SharedModbusCtx ctx,
                                                                                  std::uint8_t slave_id,
                                                                                  ForceLevel level);

}  // namespace vexa::orvik
