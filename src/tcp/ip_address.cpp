/*
 * Converts between IP address text and the bytes of an IpAddress. Parsing tries IPv4 first, then
 * IPv6, which is cut at "::" into two runs of groups; a dotted tail goes back through the IPv4
 * parser. A parse failure travels up as an empty optional, so no partly filled address gets out.
 * Writing takes the reverse path and shares the dotted form between IPv4 and mapped IPv6
 * addresses.
 */
#include "tcp/ip_address.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vexa::tcp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly four decimal numbers 0..255 without leading zeros, separated by dots.
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // The three-digit cap keeps the value at 999 or less. A fourth digit stays unread and fails
    // the next check for a dot or for the end of the text, as in "1234.0.0.1".
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3)
      value = value * 10 + unsigned(text[pos++] - '0');
    const std::size_t digits = pos - start;
    // A lone "0" passes, while "01" and "256" do not.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

// Colon-separated groups of one to four hex digits; the last may be a dotted IPv4 address (two
// groups) when `v4_tail` allows. An empty text is no groups.
std::optional<std::vector<std::uint16_t>> parse_groups(std::string_view text, bool v4_tail) {
  std::vector<std::uint16_t> groups;
  if (text.empty()) return groups;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = text.find(':', pos);
    const std::string_view piece = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos && v4_tail && piece.find('.') != std::string_view::npos) {
      auto v4 = parse_v4(piece);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      groups.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return groups;
    }
    // An empty piece comes from a stray colon, as in "1:" or ":1". Four hex digits at most also
    // keep the value within 16 bits.
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      const int v = hex_value(c);
      if (v < 0) return std::nullopt;
      value = value << 4 | unsigned(v);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    // Ends overlong input early. A dotted tail returns before this check and can bring the count
    // to ten, so the caller still has to check the size.
    if (groups.size() > 8) return std::nullopt;
    if (end == std::string_view::npos) return groups;
    pos = end + 1;
  }
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view text) {
  std::vector<std::uint16_t> groups;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    auto all = parse_groups(text, true);
    if (!all || all->size() != 8) return std::nullopt;
    groups = std::move(*all);
  } else {
    const std::string_view rest = text.substr(gap + 2);
    if (rest.find("::") != std::string_view::npos) return std::nullopt;
    // A dotted part may only end the whole address, so it is refused before the "::".
    auto head = parse_groups(text.substr(0, gap), false);
    auto tail = parse_groups(rest, true);
    // "::" stands for at least one group of zeros.
    if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
    groups = std::move(*head);
    // Pads the head with zeros up to where the tail begins: "fe80::1" has one group on each side,
    // so the head grows to 7 and the tail fills the eighth. A bare "::" gives eight zeros.
    groups.resize(8 - tail->size(), 0);
    groups.insert(groups.end(), tail->begin(), tail->end());
  }
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i]);
  }
  return out;
}

std::string v4_text(const std::uint8_t* b) {
  return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' + std::to_string(b[3]);
}

std::string v6_text(const std::array<std::uint8_t, 16>& b) {
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (std::size_t i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped) return "::ffff:" + v4_text(&b[12]);

  std::uint16_t groups[8];
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The first longest run of at least two zero groups becomes "::".
  std::size_t best = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the first of equal runs, and starting from a length of 1 leaves a
    // single zero group written out. 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4". With no run found,
    // best stays 8, which no index reaches.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment takes the last step past the run. The colons just written then
      // serve as the separator for the next group.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (groups[i] >> shift) & 0xF;
      // Skips leading zeros but always writes the last digit: 0x0db8 gives "db8" and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  IpAddress address;
  // Plain dotted text could not pass as IPv6 anyway, since it yields two groups, not eight. The
  // twelve bytes after an IPv4 address stay zero, so equal addresses compare equal.
  if (auto v4 = parse_v4(text)) {
    address.version = IpAddress::Version::V4;
    std::copy(v4->begin(), v4->end(), address.bytes.begin());
    return address;
  }
  if (auto v6 = parse_v6(text)) {
    address.version = IpAddress::Version::V6;
    address.bytes = *v6;
    return address;
  }
  return std::nullopt;
}

std::string to_string(const IpAddress& address) {
  return address.version == IpAddress::Version::V4 ? v4_text(address.bytes.data()) : v6_text(address.bytes);
}

// For display only: "::1:5000" would parse again as an IPv6 address whose last group is 0x5000.
std::string address_text(const IpAddress& address, std::uint16_t port) {
  return to_string(address) + ':' + std::to_string(port);
}

}  // namespace vexa::tcp
