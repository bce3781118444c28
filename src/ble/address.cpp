// Bluetooth device addresses: parsing and text.
#include "ble/address.hpp"

#include <optional>

namespace vexa::ble {

std::string_view MacParseError::message() const {
  if (kind == Kind::IncorrectByteCount) return "IncorrectByteCount";
  switch (reason) {
    case IntErrorKind::Empty: return "InvalidDigit(Empty)";
    case IntErrorKind::InvalidDigit: return "InvalidDigit(InvalidDigit)";
    case IntErrorKind::PosOverflow: return "InvalidDigit(PosOverflow)";
  }
  return "InvalidDigit";
}

namespace {

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// One part as an unsigned byte in base 16: one optional leading '+', then digits, leading zeros
// allowed. Each character is checked for being a digit before the value is checked for size, so
// "10g" is an invalid digit while "100g" already overflows.
std::expected<std::uint8_t, IntErrorKind> parse_byte(std::string_view part) {
  if (part.empty()) return std::unexpected(IntErrorKind::Empty);
  if (part.front() == '+') {
    if (part.size() == 1) return std::unexpected(IntErrorKind::InvalidDigit);
    part.remove_prefix(1);
  }
  unsigned value = 0;
  for (char c : part) {
    auto digit = hex_digit(c);
    if (!digit) return std::unexpected(IntErrorKind::InvalidDigit);
    value = value * 16 + *digit;
    if (value > 0xFF) return std::unexpected(IntErrorKind::PosOverflow);
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::expected<MacAddress, MacParseError> parse_mac_address(std::string_view text) {
  MacAddress bytes{};
  std::size_t count = 0;
  for (;;) {
    std::size_t colon = text.find(':');
    std::string_view part = text.substr(0, colon);
    auto byte = parse_byte(part);
    if (!byte) {
      return std::unexpected(MacParseError{MacParseError::Kind::InvalidDigit, byte.error()});
    }
    if (count < bytes.size()) bytes[count] = *byte;
    ++count;
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (count != bytes.size()) {
    return std::unexpected(MacParseError{MacParseError::Kind::IncorrectByteCount});
  }
  return bytes;
}

std::string address_text(const MacAddress& address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(17);
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kDigits[address[i] >> 4]);
    out.push_back(kDigits[address[i] & 0xF]);
  }
  return out;
}

}  // namespace vexa::ble
