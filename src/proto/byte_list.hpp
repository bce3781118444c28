// Byte sequences as log texts show them: [81, 88, 10], [51, 58, 0a] or [51, 58, a].
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vexa::proto {

void append_decimal_list(std::string& out, std::span<const std::uint8_t> bytes);
// Two lowercase hexadecimal digits per byte.
void append_hex_list(std::string& out, std::span<const std::uint8_t> bytes);
// Lowercase hexadecimal without leading zeros.
void append_short_hex_list(std::string& out, std::span<const std::uint8_t> bytes);

std::string decimal_list(std::span<const std::uint8_t> bytes);
std::string hex_list(std::span<const std::uint8_t> bytes);
std::string short_hex_list(std::span<const std::uint8_t> bytes);

}  // namespace vexa::proto
