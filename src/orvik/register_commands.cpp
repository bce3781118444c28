// Register commands that several hand operations send: restart, timed finger move, action command.
#include "orvik/api.hpp"
#include "orvik/convert.hpp"
#include "orvik/firmware_type.hpp"
#include "orvik/operation.hpp"
#include "orvik/registers.hpp"
#include "utils/enum_table.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

// Logged as a warning because the hand drops out of service while it restarts. As an awaitable,
// the call does nothing until it is awaited: the firmware check, the record and the write all
// happen then. write_auto_calibration ends with this command.
asio::awaitable<Result<void>> reboot(modbus::ModbusCtx& ctx, std::uint8_t slave_id) {
  assert_modbus_firmware();
  VEXA_LOG(log::Level::Warn, log_target::kOrvikApi, "send reboot command");
  // The write passes Send::Once, which the other two commands do not.
  co_return co_await modbus::write_single_register(ctx, slave_id, reg(RegisterAddressV1::SetReboot), 1,
                                                   modbus::Send::Once);
}

asio::awaitable<Result<void>> set_finger_position_with_millis(modbus::ModbusCtx& ctx, std::uint8_t slave_id,
                                                              FingerId finger_id, std::uint16_t position,
                                                              std::uint16_t milliseconds) {
  assert_modbus_v2();
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi,
           "set_finger_position, finger: " + std::string(enum_name(finger_id)) +
               ", position: " + std::to_string(position) + ", milliseconds: " + std::to_string(milliseconds) + "ms");
  // The three words go out in one request, in the order finger index, position, time. A move to
  // 500 in 1000 ms sends [index, 500, 1000]; position and time are passed on as given.
  std::vector<std::uint16_t> words(3);
  words[0] = finger_index(finger_id);
  words[1] = position;
  words[2] = milliseconds;
  co_return co_await modbus::write_multiple_registers(ctx, slave_id, reg(RegisterAddressV2::PositionAndTimeSingle),
                                                      std::move(words));
}

asio::awaitable<Result<void>> set_action_cmd(modbus::ModbusCtx& ctx, std::uint8_t slave_id, ActionSequenceId action_id,
                                             ActionCmd command) {
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi,
           "Slave[" + std::to_string(slave_id) + "], set_action_cmd: " + std::string(enum_name(command)) + ", " +
               std::string(enum_name(action_id)));
  // Command and gesture id are packed into one register word, so a single write carries both.
  // action_cmd_word takes the command first, the reverse of this function's parameters.
  co_return co_await modbus::write_single_register(ctx, slave_id, reg(RegisterAddressV1::ActionCmd),
                                                   action_cmd_word(command, action_id));
}

}  // namespace vexa::orvik
