// IP address literals: reading the text a caller gives, writing the standard text form back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vexa::tcp {

struct IpAddress {
  enum class Version : std::uint8_t { V4, V6 };
  Version version = Version::V4;
  // Network order; an IPv4 address uses the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// An IPv4 address in dotted-decimal form (four numbers 0 to 255, no leading zeros), else an IPv6
// address in the text form of RFC 4291 ("::" and a dotted IPv4 tail allowed; no brackets, no zone).
// Host names, ports and anything else give nothing.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// Dotted decimal, or the RFC 5952 form (lower case, the longest run of two or more zero groups as
// "::", an IPv4-mapped address with its dotted tail).
std::string to_string(const IpAddress& address);

// "127.0.0.1:5000", "::1:5000": the address without brackets, then the port.
std::string address_text(const IpAddress& address, std::uint16_t port);

}  // namespace vexa::tcp
