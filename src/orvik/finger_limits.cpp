// Per-finger limits and parameters of second-generation hands: position range, maximum speed and
// current, protection currents, the auxiliary thumb's lock current and the unit mode.
#include <string>
#include <vector>

#include "orvik/api.hpp"
#include "orvik/convert.hpp"
#include "orvik/operation.hpp"
#include "orvik/registers.hpp"
#include "orvik/single_finger.hpp"
#include "utils/enum_table.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

namespace {

using modbus::ModbusCtx;
using V2 = RegisterAddressV2;

// A finger's word in one of the six-register read blocks.
struct FingerRead {
  std::string_view error_text;  // "Error getting finger min position: "
  const char* log_text;         // "get_finger_min_position: "
  RegisterAddressV2 block;
};

asio::awaitable<Result<std::uint16_t>> read_finger_value(ModbusCtx& ctx, std::uint8_t slave_id, FingerRead what,
                                                         FingerId finger) {
  VEXA_LOG(log::Level::Debug, kApiTarget, std::string(what.log_text) + finger_name(finger));
  co_return co_await modbus::ctx_read_holding_register(ctx, slave_id, finger_register(what.block, finger));
}

asio::awaitable<Result<std::uint16_t>> read_protect_current(ModbusCtx& ctx, std::uint8_t slave_id, FingerId finger) {
  const auto address = finger_register(V2::ThumbFlexCurrent, finger);
  VEXA_LOG(log::Level::Debug, kApiTarget,
           "get_finger_protect_current: " + finger_name(finger) + ", addr: " + std::to_string(address));
  co_return co_await modbus::ctx_read_holding_register(ctx, slave_id, address);
}

// A limit write: [finger index, value] at a fixed address.
struct LimitWrite {
  std::string_view error_text;  // "Error setting finger min position: "
  const char* log_text;         // "set_finger_min_position: "
  const char* value_name;       // ", position: "
  RegisterAddressV2 address;
};

asio::awaitable<Result<void>> write_protect_current(ModbusCtx& ctx, std::uint8_t slave_id, FingerId finger,
                                                    std::uint16_t current) {
  const auto address = finger_register(V2::ThumbFlexCurrent, finger);
  VEXA_LOG(log::Level::Debug, kApiTarget,
           "set_finger_protect_current, finger: " + finger_name(finger) + ", addr: " + std::to_string(address) +
               ", protected_current: " + std::to_string(current));
  co_return co_await modbus::write_single_register(ctx, slave_id, address, current);
}

asio::awaitable<Result<void>> write_unit_mode(ModbusCtx& ctx, std::uint8_t slave_id, FingerUnitMode mode) {
  VEXA_LOG(log::Level::Debug, kApiTarget, "set_finger_unit_mode: " + std::string(enum_name(mode)));
  co_return co_await modbus::write_single_register(ctx, slave_id, reg(V2::UnitMode), static_cast<std::uint16_t>(mode));
}

asio::awaitable<Result<FingerUnitMode>> read_unit_mode(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto word = co_await modbus::ctx_read_holding_register(ctx, slave_id, reg(V2::UnitMode));
  if (!word) co_return std::unexpected(word.error());
  const auto mode = enum_from_register<FingerUnitMode>(*word);
  VEXA_LOG(log::Level::Debug, kApiTarget, "get_finger_unit_mode: " + std::string(enum_name(mode)));
  co_return mode;
}

asio::awaitable<Result<std::uint16_t>> read_lock_current(ModbusCtx& ctx, std::uint8_t slave_id) {
  const auto address = reg(V2::ThumbAuxLockCurrent);
  VEXA_LOG(log::Level::Debug, kApiTarget, "get_finger_protect_current, addr: " + std::to_string(address));
  co_return co_await modbus::ctx_read_holding_register(ctx, slave_id, address);
}

asio::awaitable<Result<void>> write_lock_current(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t lock_current) {
  const auto address = reg(V2::ThumbAuxLockCurrent);
  VEXA_LOG(log::Level::Debug, kApiTarget,
           "set_finger_protect_current, addr: " + std::to_string(address) +
               ", lock_current: " + std::to_string(lock_current));
  co_return co_await modbus::write_single_register(ctx, slave_id, address, lock_current);
}

OpDesc v2(std::string_view error_text) { return {error_text, FirmwareRule::ModbusV2}; }

// Each limit's failure text, log text (and value name) and register.
constexpr FingerRead kFingerMinPositionRead{
    "Error getting finger min position: ", "get_finger_min_position: ", V2::FingerMinPositionRead};
constexpr FingerRead kFingerMaxPositionRead{
    "Error getting finger max position: ", "get_finger_max_position: ", V2::FingerMaxPositionRead};
constexpr FingerRead kFingerMaxCurrentRead{
    "Error getting finger max current: ", "get_finger_max_current: ", V2::FingerMaxCurrentRead};
constexpr FingerRead kFingerMaxSpeedRead{
    "Error getting finger max speed: ", "get_finger_max_speed: ", V2::FingerMaxSpeedRead};
constexpr LimitWrite kFingerMinPositionWrite{
    "Error setting finger min position: ", "set_finger_min_position: ", ", position: ", V2::FingerMinPosition};
constexpr LimitWrite kFingerMaxPositionWrite{
    "Error setting finger max position: ", "set_finger_max_position: ", ", position: ", V2::FingerMaxPosition};
constexpr LimitWrite kFingerMaxSpeedWrite{
    "Error setting finger max speed: ", "set_finger_max_speed: ", ", speed: ", V2::FingerMaxSpeed};
constexpr LimitWrite kFingerMaxCurrentWrite{
    "Error setting finger max current: ", "set_finger_max_current: ", ", current: ", V2::FingerMaxCurrent};

// The operation that reads one finger's word of `what`'s block.
asio::awaitable<Result<std::uint16_t>> get_finger_limit(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                        FingerRead what, FingerId finger_id) {
  return run_operation(std::move(ctx), v2(what.error_text), &read_finger_value, slave_id, what, finger_id);
}

// The operation that writes one finger's `value` as `what` says.
asio::awaitable<Result<void>> set_finger_limit(modbus::SharedModbusCtx ctx, std::uint8_t slave_id, LimitWrite what,
                                               FingerId finger_id, std::uint16_t value) {
  return run_operation(std::move(ctx), v2(what.error_text), &write_single_finger, slave_id,
                       SingleFingerWrite{what.log_text, what.value_name, reg(what.address)}, finger_id, value);
}

}  // namespace

asio::awaitable<Result<std::uint16_t>> get_finger_min_position_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                     FingerId finger_id) {
  return get_finger_limit(std::move(ctx), slave_id, kFingerMinPositionRead, finger_id);
}

asio::awaitable<Result<std::uint16_t>> get_finger_max_position_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                     FingerId finger_id) {
  return get_finger_limit(std::move(ctx), slave_id, kFingerMaxPositionRead, finger_id);
}

asio::awaitable<Result<std::uint16_t>> get_finger_max_current_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                    FingerId finger_id) {
  return get_finger_limit(std::move(ctx), slave_id, kFingerMaxCurrentRead, finger_id);
}

asio::awaitable<Result<std::uint16_t>> get_finger_max_speed_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                                  FingerId finger_id) {
  return get_finger_limit(std::move(ctx), slave_id, kFingerMaxSpeedRead, finger_id);
}

asio::awaitable<Result<std::uint16_t>> get_finger_protect_current_async(modbus::SharedModbusCtx ctx,
                                                                        std::uint8_t slave_id, FingerId finger_id) {
  return run_operation(std::move(ctx), v2("Error getting finger protected current: "), &read_protect_current, slave_id,
                       finger_id);
}

asio::awaitable<Result<void>> set_finger_min_position_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                            FingerId finger_id, std::uint16_t position) {
  return set_finger_limit(std::move(ctx), slave_id, kFingerMinPositionWrite, finger_id, position);
}

asio::awaitable<Result<void>> set_finger_max_position_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                            FingerId finger_id, std::uint16_t position) {
  return set_finger_limit(std::move(ctx), slave_id, kFingerMaxPositionWrite, finger_id, position);
}

asio::awaitable<Result<void>> set_finger_max_speed_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                         FingerId finger_id, std::uint16_t speed) {
  return set_finger_limit(std::move(ctx), slave_id, kFingerMaxSpeedWrite, finger_id, speed);
}

asio::awaitable<Result<void>> set_finger_max_current_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                           FingerId finger_id, std::uint16_t current) {
  return set_finger_limit(std::move(ctx), slave_id, kFingerMaxCurrentWrite, finger_id, current);
}

asio::awaitable<Result<void>> set_finger_protect_current_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                               FingerId finger_id, std::uint16_t current) {
  return run_operation(std::move(ctx), v2("Error setting finger protected current: "), &write_protect_current, slave_id,
                       finger_id, current);
}

asio::awaitable<Result<void>> set_finger_unit_mode_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                         FingerUnitMode mode) {
  return run_operation(std::move(ctx), v2("Error setting finger unit mode: "), &write_unit_mode, slave_id, mode);
}

asio::awaitable<Result<FingerUnitMode>> get_finger_unit_mode_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id) {
  return run_operation(std::move(ctx), v2("Error getting finger unit mode: "), &read_unit_mode, slave_id);
}

asio::awaitable<Result<std::uint16_t>> get_thumb_aux_lock_current_async(modbus::SharedModbusCtx ctx,
                                                                        std::uint8_t slave_id) {
  return run_operation(std::move(ctx), v2("Error getting thumb aux lock current: "), &read_lock_current, slave_id);
}

asio::awaitable<Result<void>> set_thumb_aux_lock_current_async(modbus::SharedModbusCtx ctx, std::uint8_t slave_id,
                                                               std::uint16_t lock_current) {
  return run_operation(std::move(ctx), v2("Error setting thumb aux lock current: "), &write_lock_current, slave_id,
                       lock_current);
}

}  // namespace vexa::orvik
