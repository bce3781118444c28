// UUID text forms: the four accepted on input, the hyphenated lower-case one on output.
#include "ble/uuid.hpp"

namespace vexa::ble {

namespace {

// Parsing picks the form by length alone, strips the braces or the prefix, and hands 32 or 36
// characters to one digit loop, which relies on getting no other size. A mismatch anywhere gives
// nullopt, not a partly filled value. Printing walks the bytes in the order parsing fills them, so
// parsed text comes back lower-case and hyphenated.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only `a` is folded, so `b` has to be lower case already.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// `text` is 32 digits, or 36 characters with hyphens at 8, 13, 18 and 23.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid u;
  int n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // `n` counts digits, not characters, so hyphens leave the byte index alone. The OR needs bytes
    // that start at zero: "2A" stores 0x20 at even `n`, then makes it 0x2A.
    u.bytes[static_cast<std::size_t>(n / 2)] |= static_cast<std::uint8_t>(n % 2 ? v : v << 4);
    ++n;
  }
  return u;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32: return parse_digits(text, false);
    case 36: return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      if (!equals_ignore_case(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return parse_digits(text.substr(9), true);
    default: return std::nullopt;
  }
}

std::string to_string(const Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
    // Byte indexes, not text positions: four bytes are eight digits, which puts the first hyphen
    // at position 8.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[uuid.bytes[i] >> 4]);
    out.push_back(kDigits[uuid.bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace vexa::ble
