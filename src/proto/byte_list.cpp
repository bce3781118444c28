/*
 * Renders byte sequences as bracketed, comma-separated text. One template lays out the list, and
 * each append function hands it a lambda that writes a single byte; the functions that return a
 * string start from an empty one and call the matching append function.
 */
#include "proto/byte_list.hpp"

namespace vexa::proto {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Writes "[", each byte through `put` separated by ", ", and "]"; sized up front so a long
// frame in a Trace record costs one allocation.
template <class Put>
void append_list(std::string& out, std::span<const std::uint8_t> bytes, std::size_t per_byte, Put put) {
  // An upper bound: each byte counts at its widest plus a separator, though the last has none.
  // Three decimal bytes reserve 2 + 3 * 5 = 17 characters; "[255, 255, 255]" takes 15.
  out.reserve(out.size() + 2 + bytes.size() * (per_byte + 2));
  out.push_back('[');
  bool first = true;
  for (std::uint8_t b : bytes) {
    if (!first) out.append(", ");
    first = false;
    put(out, b);
  }
  out.push_back(']');
}

}  // namespace

void append_decimal_list(std::string& out, std::span<const std::uint8_t> bytes) {
  append_list(out, bytes, 3, [](std::string& s, std::uint8_t b) {
    if (b >= 100) s.push_back(static_cast<char>('0' + b / 100));
    // Tests the whole value, not the digit, so an inner zero stays: 105 gives 1, then 10 % 10 = 0,
    // then 5.
    if (b >= 10) s.push_back(static_cast<char>('0' + b / 10 % 10));
    s.push_back(static_cast<char>('0' + b % 10));
  });
}

void append_hex_list(std::string& out, std::span<const std::uint8_t> bytes) {
  append_list(out, bytes, 2, [](std::string& s, std::uint8_t b) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0xF]);
  });
}

void append_short_hex_list(std::string& out, std::span<const std::uint8_t> bytes) {
  append_list(out, bytes, 2, [](std::string& s, std::uint8_t b) {
    if (b >= 0x10) s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0xF]);
  });
}

std::string decimal_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_decimal_list(out, bytes);
  return out;
}

std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex_list(out, bytes);
  return out;
}

std::string short_hex_list(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_short_hex_list(out, bytes);
  return out;
}

}  // namespace vexa::proto
