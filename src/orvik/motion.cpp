// Finger motion: target positions (alone, with a travel time or a speed), speeds, currents and
// PWM values, for one finger or all of them, on either register generation.
#include <string>
#include <vector>

#include "orvik/api.hpp"
#include "orvik/convert.hpp"
#include "orvik/finger_lists.hpp"
#include "orvik/firmware_type.hpp"
#include "orvik/operation.hpp"
#include "orvik/registers.hpp"
#include "orvik/single_finger.hpp"
#include "utils/enum_table.hpp"
#include "utils/list_text.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

namespace {

using modbus::ModbusCtx;
using V1 = RegisterAddressV1;
using V2 = RegisterAddressV2;
using Words = std::vector<std::uint16_t>;

// Keeps order and length, so a list that passed finger_list_problem still has one word per finger
// afterwards.
Words signed_words(const std::vector<std::int16_t>& values) {
  Words words;
  words.reserve(values.size());
  for (auto v : values) words.push_back(word_from_signed(v));
  return words;
}

// A second-generation hand takes each packed position as one byte: a larger value would reach
// the neighbouring finger's byte.
Result<void> check_packed_positions(const Words& positions) {
  // Stops at the first value that does not fit and counts fingers from 1: {10, 20, 300} is refused
  // as "position 300 of finger 3". 255 still passes, and so does an empty list, so the caller
  // checks the length itself.
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] > 0xFF) {
      return fail("position " + std::to_string(positions[i]) + " of finger " + std::to_string(i + 1) +
                  " does not fit in a byte (0 to 255)");
    }
  }
  return {};
}

// The two generations differ in layout and in strictness. The second takes exactly six positions,
// packed as bytes; the first takes 1 to 6, one register each. The list is taken by value so that
// the first-generation path can hand it on without a copy.
asio::awaitable<Result<void>> write_positions(ModbusCtx& ctx, std::uint8_t slave_id, Words positions) {
  if (is_modbus_v2()) {
    // A wrong count is a breakdown here, so it passes run_operation without the "Error setting
    // finger positions: " prefix, unlike the returned errors below.
    if (positions.size() != kFingerCount) breakdown("invalid positions length");
    // Has to come before the packing, after which an oversized value could no longer be told from
    // its neighbour's bits.
    if (auto fits = check_packed_positions(positions); !fits) co_return fits;
    const auto packed = pack_finger_positions(positions);
    Words words(packed.begin(), packed.end());
    // Shows the packed words, not the caller's positions, and has to come before the move that
    // gives the words away.
    VEXA_LOG(log::Level::Info, log_target::kOrvikApi, "set_finger_positions, reg_values: " + utils::list_text(words));
    co_return co_await modbus::write_multiple_registers(ctx, slave_id, reg(V2::PositionByPercent), std::move(words));
  }
  // A short list is valid and starts at the first finger: two values write two registers from
  // V1::Position on and leave the other four unaddressed.
  if (auto problem = finger_list_problem(positions.size()); !problem.empty()) co_return fail(problem);
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, "set_finger_positions: " + utils::list_text(positions));
  co_return co_await modbus::write_multiple_registers(ctx, slave_id, reg(V1::Position), std::move(positions));
}

// The first generation has a speed register per finger, so the address picks the finger. The
// second has one command register, and the finger is named in the data.
asio::awaitable<Result<void>> write_speed(ModbusCtx& ctx, std::uint8_t slave_id, FingerId finger, std::int16_t speed) {
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi,
           "set_finger_speed, finger: " + finger_name(finger) + ", speed: " + std::to_string(speed));
  if (is_modbus_v1()) {
    co_return co_await modbus::write_single_register(ctx, slave_id, finger_register(V1::Speed, finger),
                                                     word_from_signed(speed));
  }
  // The operation's Modbus rule has already turned RS485Protobuf away, so whatever is not first
  // generation is handled as second.
  const auto words = single_finger_words(finger, word_from_signed(speed));
  co_return co_await modbus::write_multiple_registers(ctx, slave_id, reg(V2::SpeedSingle),
                                                      Words(words.begin(), words.end()));
}

// One list per finger written unchanged from `address()`, which is read under the lock.
struct FingerListWrite {
  const char* log_text;
  // A function rather than a number, because the speeds block has a different address in each
  // generation and the firmware type can change between calls.
  std::uint16_t (*address)();
};

template <const FingerListWrite& What>
asio::awaitable<Result<void>> write_finger_list(ModbusCtx& ctx, std::uint8_t slave_id,
                                                std::vector<std::int16_t> values) {
  // Refused before anything is logged or sent. Seven speeds end as "Error setting finger speeds: 7
  // values for 6 fingers: give 1 to 6 values, one per finger".
  if (auto problem = finger_list_problem(values.size()); !problem.empty()) co_return fail(problem);
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, std::string(What.log_text) + utils::list_text(values));
  // Converted only here, so the log line above shows negative values as the caller gave them.
  co_return co_await modbus::write_multiple_registers(ctx, slave_id, What.address(), signed_words(values));
}

std::uint16_t speeds_register() { return is_modbus_v1() ? reg(V1::Speed) : reg(V2::Speed); }
// Needs no test of the firmware type, nor does pwms_register: both operations carry the ModbusV2
// rule, which is checked before the body runs.
std::uint16_t currents_register() { return reg(V2::Current); }
std::uint16_t pwms_register() { return reg(V2::Pwm); }

constexpr FingerListWrite kSpeeds{"set_finger_speeds: ", &speeds_register};
constexpr FingerListWrite kCurrents{"set_finger_currents: ", &currents_register};
constexpr FingerListWrite kPwms{"set_finger_pwms: ", &pwms_register};

asio::awaitable<Result<void>> write_position(ModbusCtx& ctx, std::uint8_t slave_id, FingerId finger,
                                             std::uint16_t position) {
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi,
           "set_finger_position, finger: " + finger_name(finger) + ", position: " + std::to_string(position));
  // Calls the register command with the context already locked, not
  // set_finger_position_with_millis_async, which would ask for the lock again.
  if (is_modbus_v2()) {
    // The second generation moves a finger only within a travel time; one second is the default.
    co_return co_await set_finger_position_with_millis(ctx, slave_id, finger, position, 1000);
  }
  co_return co_await modbus::write_single_register(ctx, slave_id, finger_register(V1::Position, finger), position);
}

asio::awaitable<Result<void>> write_position_with_speed(ModbusCtx& ctx, std::uint8_t slave_id, FingerId finger,
                                                        std::uint16_t position, std::uint16_t speed) {
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi,
           "set_finger_position, finger: " + finger_name(finger) + ", position: " + std::to_string(position) +
               ", speed: " + std::to_string(speed));
  // The order is fixed by the command: finger index, position, speed. All three go in one request,
  // so the position never travels without its speed.
  Words words{finger_index(finger), position, speed};
  co_return co_await modbus::write_multiple_registers(ctx, slave_id, reg(V2::PositionAndSpeedSingle), std::move(words));
}

// Positions paired with durations (or speeds), finger by finger: the hand reads the block as
// six (position, second value) pairs.
struct PairBlock {
  const char* second_name;   // "durations" or "speeds"
  // Holds the whole breakdown text, since only the second list's name changes between the two
  // uses.
  const char* length_error;  // "invalid durations length"
  std::uint16_t address;
};

template <const PairBlock& Block>
asio::awaitable<Result<void>> write_pairs(ModbusCtx& ctx, std::uint8_t slave_id, Words positions, Words seconds) {
  // Comes before the length checks, so lists of the wrong length are still in the log when the
  // breakdown follows.
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi,
           "set_finger_positions: " + utils::list_text(positions) + ", " + Block.second_name + ": " +
               utils::list_text(seconds));
  // Both lists need exactly six values: the loop below indexes them up to kFingerCount without
  // looking at their sizes.
  if (positions.size() != kFingerCount) breakdown("invalid positions length");
  if (seconds.size() != kFingerCount) breakdown(Block.length_error);
  Words words;
  words.reserve(2 * kFingerCount);
  // Interleaves the lists: positions {10, 20, ...} with durations {500, 600, ...} become 10, 500,
  // 20, 600 and so on, 12 words in all. Each position has a word to itself, so the byte limit of
  // write_positions does not apply.
  for (std::size_t i = 0; i < kFingerCount; ++i) {
    words.push_back(positions[i]);
    words.push_back(seconds[i]);
  }
  co_return co_await modbus::write_multiple_registers(ctx, slave_id, Block.address, std::move(words));
}

constexpr PairBlock kDurations{"durations", "invalid durations length", reg(V2::PositionAndTime)};
constexpr PairBlock kSpeedPairs{"speeds", "invalid speeds length", reg(V2::PositionAndSpeed)};

constexpr SingleFingerWrite kCurrent{"set_finger_current: ", ", current: ", reg(V2::CurrentSingle)};
constexpr SingleFingerWrite kPwm{"set_finger_pwm: ", ", pwm: ", reg(V2::PwmSingle)};

}  // namespace

// The Modbus rule admits both generations, so this body and those of the other operations with
// this rule choose the registers themselves.
constexpr decltype(set_finger_positions_async) set_finger_positions_async{
    "Error setting finger positions: ", FirmwareRule::Modbus, &write_positions};
constexpr decltype(set_finger_speed_async) set_finger_speed_async{"Error setting finger speed: ", FirmwareRule::Modbus,
                                                                  &write_speed};
constexpr decltype(set_finger_speeds_async) set_finger_speeds_async{
    "Error setting finger speeds: ", FirmwareRule::Modbus, &write_finger_list<kSpeeds>};
constexpr decltype(set_finger_currents_async) set_finger_currents_async{
    "Error setting finger currents: ", FirmwareRule::ModbusV2, &write_finger_list<kCurrents>};
constexpr decltype(set_finger_pwms_async) set_finger_pwms_async{"Error setting finger pwms: ", FirmwareRule::ModbusV2,
                                                                &write_finger_list<kPwms>};
constexpr decltype(set_finger_position_async) set_finger_position_async{
    "Error setting finger position: ", FirmwareRule::Modbus, &write_position};
// The register command asserts the second generation itself.
constexpr decltype(set_finger_position_with_millis_async) set_finger_position_with_millis_async{
    "Error setting finger position_with_millis: ", FirmwareRule::None, &set_finger_position_with_millis};
constexpr decltype(set_finger_position_with_speed_async) set_finger_position_with_speed_async{
    "Error setting finger position_with_speed: ", FirmwareRule::ModbusV2, &write_position_with_speed};
constexpr decltype(set_finger_positions_and_durations_async) set_finger_positions_and_durations_async{
    "Error setting finger positions and durations: ", FirmwareRule::ModbusV2, &write_pairs<kDurations>};
constexpr decltype(set_finger_positions_and_speeds_async) set_finger_positions_and_speeds_async{
    "Error setting finger positions and speeds: ", FirmwareRule::ModbusV2, &write_pairs<kSpeedPairs>};
// Signed, unlike the limits: std::int16_t lets a caller pass a negative current or PWM value.
constexpr decltype(set_finger_current_async) set_finger_current_async{
    "Error setting finger current: ", FirmwareRule::ModbusV2, &write_finger_value<kCurrent, std::int16_t>};
constexpr decltype(set_finger_pwm_async) set_finger_pwm_async{"Error setting finger pwm: ", FirmwareRule::ModbusV2,
                                                              &write_finger_value<kPwm, std::int16_t>};

}  // namespace vexa::orvik
