// Factory settings: texts packed into registers, and the limits of the factory tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::orvik {

// Ten registers hold a factory key or a serial number: 20 bytes of text.
inline constexpr std::size_t kFactoryTextRegisters = 10;
inline constexpr std::size_t kFactoryTextBytes = 2 * kFactoryTextRegisters;

// The bytes two to a word, the first in the high half; an odd last byte gets a zero low half;
// zero words are appended up to ten. Nothing is cut.
std::vector<std::uint16_t> bytes_to_u16_vec(std::span<const std::uint8_t> bytes);
std::vector<std::uint16_t> bytes_to_u16_vec(std::string_view text);

// Why a per-finger factory list cannot be written (empty, or more than six values, which would
// run into the next table), or nothing when it can.
std::optional<std::string> finger_list_refusal(std::size_t count);
// The same for a factory text of `bytes` bytes: more than 20 would run into the next field.
std::optional<std::string> factory_text_refusal(std::size_t bytes);

}  // namespace vexa::orvik
