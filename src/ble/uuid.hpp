// 128-bit UUIDs of Bluetooth services and characteristics: parsing and the lower-case text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::ble {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};  // big-endian, as the text reads

  // A 16-bit number on the Bluetooth base UUID 0000xxxx-0000-1000-8000-00805f9b34fb.
  static constexpr Uuid from_u16(std::uint16_t short_uuid) {
    Uuid u{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb}};
    u.bytes[2] = static_cast<std::uint8_t>(short_uuid >> 8);
    u.bytes[3] = static_cast<std::uint8_t>(short_uuid);
    return u;
  }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// Accepts 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in braces, and the
// "urn:uuid:" form; digits in either case. Anything else gives nullopt.
std::optional<Uuid> parse_uuid(std::string_view text);

// The 36-character lower-case hyphenated form.
std::string to_string(const Uuid& uuid);

// Compile-time literal of the hyphenated form; a malformed literal does not compile.
consteval Uuid uuid_literal(const char (&text)[37]) {
  Uuid u;
  int n = 0;
  for (int i = 0; i < 36; ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') throw "malformed UUID literal";
      continue;
    }
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) throw "malformed UUID literal";
    u.bytes[n / 2] = static_cast<std::uint8_t>(u.bytes[n / 2] | (n % 2 ? v : v << 4));
    ++n;
  }
  return u;
}

}  // namespace vexa::ble
