// C-callable text release and the Bluetooth device address parser used by connect and disconnect.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

namespace vexa::ble {

// Takes back a text made by alloc_c_string. Exported under this plain name for C callers; a
// null pointer does nothing. A pointer from elsewhere, or one freed before, is not allowed.
extern "C" __attribute__((visibility("default"))) void free_string(char* text);

// A NUL-terminated copy of `text` on the process heap, for handing to C code, which gives it
// back through free_string. Returns nullptr if the heap is exhausted.
char* alloc_c_string(std::string_view text);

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

}  // namespace vexa::ble
