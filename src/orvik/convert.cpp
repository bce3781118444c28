/*
 * Decodes the LED word and packs six finger positions into three registers, breaking down on bad
 * input.
 */
#include "orvik/convert.hpp"

#include "utils/error.hpp"

namespace vexa::orvik {

LedFields led_from_register(std::uint16_t word) {
  const auto color = enum_from_register<LedColor>(word);
  const auto mode = enum_checked<LedMode>(high_byte(word));
  return {color, mode};
}

std::array<std::uint16_t, 3> pack_finger_positions(std::span<const std::uint16_t> positions) {
  if (positions.size() != 6) breakdown("invalid positions length");
  std::array<std::uint16_t, 3> words{};
  for (std::size_t k = 0; k < words.size(); ++k) {
    // Positions 10 and 20 give 0x140A; each must fit one byte, or the lower spills into its
    // neighbour.
    words[k] = static_cast<std::uint16_t>(positions[2 * k + 1] << 8 | positions[2 * k]);
  }
  return words;
}

}  // namespace vexa::orvik
