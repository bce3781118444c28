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
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

namespace {

using modbus::ModbusCtx;
using V2 = RegisterAddressV2;

// A finger's word in one of the six-register read blocks.
struct FingerRead {
  // The finger's name is appended with nothing in between, so the text carries its own ": ".
  const char* log_text;  // "get_finger_min_position: "
  RegisterAddressV2 block;
};

// The description is a template argument rather than a parameter, so each limit gets its own
// function with the plain (ctx, slave_id, finger) signature that HandOperation stores as a
// function pointer. The descriptions must therefore be constants with static storage, like those
// below.
template <const FingerRead& What>
asio::awaitable<Result<std::uint16_t>> read_finger_value(ModbusCtx& ctx, std::uint8_t slave_id, FingerId finger) {
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, std::string(What.log_text) + finger_name(finger));
  // Only the block differs between the limits; finger_register turns block and finger into the one
  // address read. A failed read is returned as it is, since run_operation adds the operation's own
  // prefix.
  co_return co_await modbus::ctx_read_holding_register(ctx, slave_id, finger_register(What.block, finger));
}

// Reads the register that write_protect_current writes, one per finger in the block that starts at
// ThumbFlexCurrent.
asio::awaitable<Result<std::uint16_t>> read_protect_current(ModbusCtx& ctx, std::uint8_t slave_id, FingerId finger) {
  const auto address = finger_register(V2::ThumbFlexCurrent, finger);
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi,
           "get_finger_protect_current: " + finger_name(finger) + ", addr: " + std::to_string(address));
  co_return co_await modbus::ctx_read_holding_register(ctx, slave_id, address);
}

// The finger is chosen by the address, so the request carries the current alone. SingleFingerWrite
// does not suit this: it holds one address for every finger and sends the finger's index as data.
asio::awaitable<Result<void>> write_protect_current(ModbusCtx& ctx, std::uint8_t slave_id, FingerId finger,
                                                    std::uint16_t current) {
  const auto address = finger_register(V2::ThumbFlexCurrent, finger);
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi,
           "set_finger_protect_current, finger: " + finger_name(finger) + ", addr: " + std::to_string(address) +
               ", protected_current: " + std::to_string(current));
  co_return co_await modbus::write_single_register(ctx, slave_id, address, current);
}

// Takes no finger, because the mode sits in a single register of the hand. The enumerator's number
// is what is sent, so renumbering FingerUnitMode would change what the hand is told.
asio::awaitable<Result<void>> write_unit_mode(ModbusCtx& ctx, std::uint8_t slave_id, FingerUnitMode mode) {
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, "set_finger_unit_mode: " + std::string(enum_name(mode)));
  co_return co_await modbus::write_single_register(ctx, slave_id, reg(V2::UnitMode), static_cast<std::uint16_t>(mode));
}

// Unlike the other reads here, this one cannot pass the reply straight on: the word has to become
// a FingerUnitMode first, so the error and the value leave separately.
asio::awaitable<Result<FingerUnitMode>> read_unit_mode(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto word = co_await modbus::ctx_read_holding_register(ctx, slave_id, reg(V2::UnitMode));
  // The error keeps its own text here; run_operation puts "Error getting finger unit mode: " in
  // front of it.
  if (!word) co_return std::unexpected(word.error());
  // A word that is no variant of the enum is a breakdown, not a returned error, so it leaves
  // run_operation with neither the prefix nor a failure record.
  const auto mode = enum_from_register<FingerUnitMode>(*word);
  // Logged after the read because the text is the mode itself; a failed read leaves no such
  // record.
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, "get_finger_unit_mode: " + std::string(enum_name(mode)));
  co_return mode;
}

// No finger is needed: the address is fixed, and write_lock_current uses the same one, so a value
// is read back from where it was written.
asio::awaitable<Result<std::uint16_t>> read_lock_current(ModbusCtx& ctx, std::uint8_t slave_id) {
  const auto address = reg(V2::ThumbAuxLockCurrent);
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, "get_finger_protect_current, addr: " + std::to_string(address));
  co_return co_await modbus::ctx_read_holding_register(ctx, slave_id, address);
}

asio::awaitable<Result<void>> write_lock_current(ModbusCtx& ctx, std::uint8_t slave_id, std::uint16_t lock_current) {
  const auto address = reg(V2::ThumbAuxLockCurrent);
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi,
           "set_finger_protect_current, addr: " + std::to_string(address) +
               ", lock_current: " + std::to_string(lock_current));
  co_return co_await modbus::write_single_register(ctx, slave_id, address, lock_current);
}

// Each limit's log text (and value name) and register. A limit write is [finger index, value] at a
// fixed address.
constexpr FingerRead kMinPositionRead{"get_finger_min_position: ", V2::FingerMinPositionRead};
// Reads have blocks of their own, apart from the write registers: a maximum position is set
// through FingerMaxPosition but read from FingerMaxPositionRead.
constexpr FingerRead kMaxPositionRead{"get_finger_max_position: ", V2::FingerMaxPositionRead};
constexpr FingerRead kMaxCurrentRead{"get_finger_max_current: ", V2::FingerMaxCurrentRead};
constexpr FingerRead kMaxSpeedRead{"get_finger_max_speed: ", V2::FingerMaxSpeedRead};
constexpr SingleFingerWrite kMinPositionWrite{"set_finger_min_position: ", ", position: ", reg(V2::FingerMinPosition)};
constexpr SingleFingerWrite kMaxPositionWrite{"set_finger_max_position: ", ", position: ", reg(V2::FingerMaxPosition)};
constexpr SingleFingerWrite kMaxSpeedWrite{"set_finger_max_speed: ", ", speed: ", reg(V2::FingerMaxSpeed)};
constexpr SingleFingerWrite kMaxCurrentWrite{"set_finger_max_current: ", ", current: ", reg(V2::FingerMaxCurrent)};

// Shared by every operation below. run_operation checks it under the lock before it calls the
// body, which is why the bodies use second-generation addresses without testing the firmware type
// themselves.
constexpr auto kV2 = FirmwareRule::ModbusV2;

}  // namespace

// The type comes from the declaration in api.hpp, so a body whose arguments or result differ from
// it does not compile. The text ends in ": " because the error's message is appended directly,
// both in the log and in the error raised.
constexpr decltype(get_finger_min_position_async) get_finger_min_position_async{
    "Error getting finger min position: ", kV2, &read_finger_value<kMinPositionRead>};
constexpr decltype(get_finger_max_position_async) get_finger_max_position_async{
    "Error getting finger max position: ", kV2, &read_finger_value<kMaxPositionRead>};
constexpr decltype(get_finger_max_current_async) get_finger_max_current_async{"Error getting finger max current: ", kV2,
                                                                              &read_finger_value<kMaxCurrentRead>};
constexpr decltype(get_finger_max_speed_async) get_finger_max_speed_async{"Error getting finger max speed: ", kV2,
                                                                          &read_finger_value<kMaxSpeedRead>};
constexpr decltype(get_finger_protect_current_async) get_finger_protect_current_async{
    "Error getting finger protected current: ", kV2, &read_protect_current};
// The second template argument is the value's type and so the operation's last argument: limits
// are unsigned, while the current and PWM commands in motion.cpp take std::int16_t.
constexpr decltype(set_finger_min_position_async) set_finger_min_position_async{
    "Error setting finger min position: ", kV2, &write_finger_value<kMinPositionWrite, std::uint16_t>};
constexpr decltype(set_finger_max_position_async) set_finger_max_position_async{
    "Error setting finger max position: ", kV2, &write_finger_value<kMaxPositionWrite, std::uint16_t>};
constexpr decltype(set_finger_max_speed_async) set_finger_max_speed_async{
    "Error setting finger max speed: ", kV2, &write_finger_value<kMaxSpeedWrite, std::uint16_t>};
constexpr decltype(set_finger_max_current_async) set_finger_max_current_async{
    "Error setting finger max current: ", kV2, &write_finger_value<kMaxCurrentWrite, std::uint16_t>};
constexpr decltype(set_finger_protect_current_async) set_finger_protect_current_async{
    "Error setting finger protected current: ", kV2, &write_protect_current};
constexpr decltype(set_finger_unit_mode_async) set_finger_unit_mode_async{"Error setting finger unit mode: ", kV2,
                                                                          &write_unit_mode};
constexpr decltype(get_finger_unit_mode_async) get_finger_unit_mode_async{"Error getting finger unit mode: ", kV2,
                                                                          &read_unit_mode};
constexpr decltype(get_thumb_aux_lock_current_async) get_thumb_aux_lock_current_async{
    "Error getting thumb aux lock current: ", kV2, &read_lock_current};
constexpr decltype(set_thumb_aux_lock_current_async) set_thumb_aux_lock_current_async{
    "Error setting thumb aux lock current: ", kV2, &write_lock_current};

}  // namespace vexa::orvik
