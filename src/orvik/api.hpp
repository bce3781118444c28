// The hand's operations over Modbus: register commands shared by several operations, and one
// asynchronous body per hand-client method (the method's name followed by _async), each run in
// the frame of operation.hpp.
#pragma once

#include <asio/awaitable.hpp>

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
asio::awaitable<Result<void>> set_action_cmd(modbus::ModbusCtx& ctx, std::uint8_t slave_id,
                                             ActionSequenceId action_id, ActionCmd command);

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

}  // namespace vexa::orvik
