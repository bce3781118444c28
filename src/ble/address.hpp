// Bluetooth device addresses: the parser that connect and disconnect use, and the text that names a
// peripheral in every BLE callback and log record.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vexa::ble {

// Why a part of the address is not a byte in base 16.
enum class IntErrorKind : std::uint8_t {
  Empty,         // the part has no digits
  InvalidDigit,  // a character that is no hexadecimal digit (a lone or second sign included)
  PosOverflow,   // larger than 255
};

struct MacParseError {
  enum class Kind : std::uint8_t {
    InvalidDigit,        // a part is not a byte; `reason` says why
    IncorrectByteCount,  // every part is a byte, but there are not six
  };
  Kind kind;
  IntErrorKind reason = IntErrorKind::Empty;  // meaningful for InvalidDigit only

  // A fixed text naming the error and, for InvalidDigit, the reason: "IncorrectByteCount",
  // "InvalidDigit(Empty)", "InvalidDigit(InvalidDigit)", "InvalidDigit(PosOverflow)".
  std::string_view message() const;

  friend bool operator==(const MacParseError&, const MacParseError&) = default;
};

using MacAddress = std::array<std::uint8_t, 6>;

// Parses "12:34:56:78:9A:F0" into its six bytes in text order. Parts are split at every colon
// (empty parts count) and read in order; the first part that is not a byte ends the parse.
std::expected<MacAddress, MacParseError> parse_mac_address(std::string_view text);

// Two upper-case hexadecimal digits per byte, first byte first, joined by ':'
// (0A:1B:2C:3D:4E:5F).
std::string address_text(const MacAddress& address);

}  // namespace vexa::ble
