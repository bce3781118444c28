// Register words to and from the hand's vocabulary: enum bytes, the LED and action-command words,
// per-finger and per-level addressing, packed positions, signed and 32-bit values.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "orvik/enums.hpp"
#include "orvik/registers.hpp"
#include "utils/enum_table.hpp"

namespace vexa::orvik {

constexpr std::uint8_t low_byte(std::uint16_t word) { return static_cast<std::uint8_t>(word & 0xFF); }
constexpr std::uint8_t high_byte(std::uint16_t word) { return static_cast<std::uint8_t>(word >> 8); }

// A register holding one enumeration keeps its number in the low byte; the hand leaves junk in
// the high byte, so it is ignored. A low byte that is no variant breaks down with
// "Invalid value for enum <Class>".
template <class E>
E enum_from_register(std::uint16_t word) {
  return enum_checked<E>(low_byte(word));
}

struct LedFields {
  LedColor color;
  LedMode mode;
  friend bool operator==(const LedFields&, const LedFields&) = default;
};

// The LED register: colour in the low byte, mode in the high byte. The colour is converted first,
// so a word bad in both bytes reports the colour.
LedFields led_from_register(std::uint16_t word);
constexpr std::uint16_t led_to_register(LedColor color, LedMode mode) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(mode) << 8 | static_cast<std::uint16_t>(color));
}

// Motor states never refuse, so a status read cannot fail over a code this vocabulary lacks:
// anything from 3 up reads as Turbo.
constexpr MotorState motor_state_from_byte(std::uint8_t byte) { return static_cast<MotorState>(byte < 3 ? byte : 3); }
constexpr MotorState motor_state_from_register(std::uint16_t word) { return motor_state_from_byte(low_byte(word)); }

// The button register: the press state in the low byte.
inline PressState press_state_from_register(std::uint16_t word) { return enum_from_register<PressState>(word); }

// The action-command register takes the command in its high byte and the sequence in its low
// byte: Run on CustomGesture2 is 0x060B.
constexpr std::uint16_t action_cmd_word(ActionCmd cmd, ActionSequenceId action_id) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(cmd) << 8 | static_cast<std::uint16_t>(action_id));
}

// 0 for Thumb to 5 for Pinky: how second-generation single-finger commands name the finger.
constexpr std::uint16_t finger_index(FingerId finger) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(finger) - 1);
}

// The finger's register inside a block of six per-finger registers that starts at `block`
// (first-generation Speed block; second-generation *Read blocks and ThumbFlexCurrent).
constexpr std::uint16_t finger_register(RegisterAddressV1 block, FingerId finger) {
  return static_cast<std::uint16_t>(reg(block) + finger_index(finger));
}
constexpr std::uint16_t finger_register(RegisterAddressV2 block, FingerId finger) {
  return static_cast<std::uint16_t>(reg(block) + finger_index(finger));
}

// A second-generation single-finger command: two registers at a fixed address, the finger
// index first, the value second.
constexpr std::array<std::uint16_t, 2> single_finger_words(FingerId finger, std::uint16_t value) {
  return {finger_index(finger), value};
}

// The first register of a factory table (PWM values or stall currents) for one force level;
// the three levels' tables of six lie back to back from the Small one.
constexpr std::uint16_t level_table_register(RegisterAddressV1 small_table, ForceLevel level) {
  return static_cast<std::uint16_t>(reg(small_table) + 6 * (static_cast<std::uint16_t>(level) - 1));
}
constexpr std::uint16_t factory_pwm_register(ForceLevel level) {
  return level_table_register(RegisterAddressV1::PwmSmall, level);
}
constexpr std::uint16_t factory_stall_current_register(ForceLevel level) {
  return level_table_register(RegisterAddressV1::StallCurrentSmall, level);
}

// Second generation takes the six positions two to a register: register k holds
// positions[2k] in its low byte and positions[2k+1] shifted into its high byte. Any other count
// than six breaks down with "invalid positions length".
std::array<std::uint16_t, 3> pack_finger_positions(std::span<const std::uint16_t> positions);

// Speeds, currents and PWM values travel as their two's-complement word.
constexpr std::uint16_t word_from_signed(std::int16_t value) { return static_cast<std::uint16_t>(value); }
constexpr std::int16_t signed_from_word(std::uint16_t word) { return static_cast<std::int16_t>(word); }

// A 32-bit value spans two registers, the lower-numbered one holding the high half.
constexpr std::uint32_t u32_from_registers(std::uint16_t first, std::uint16_t second) {
  return static_cast<std::uint32_t>(first) << 16 | second;
}
constexpr std::array<std::uint16_t, 2> u32_to_registers(std::uint32_t value) {
  return {static_cast<std::uint16_t>(value >> 16), static_cast<std::uint16_t>(value & 0xFFFF)};
}

// A touch-sensor raw channel is 24 bits over two registers: the first gives bits 0 to 15, the
// low byte of the second bits 16 to 23; the second's high byte is not part of it.
constexpr std::uint32_t touch_raw_channel(std::uint16_t first, std::uint16_t second) {
  return static_cast<std::uint32_t>(low_byte(second)) << 16 | first;
}

}  // namespace vexa::orvik
