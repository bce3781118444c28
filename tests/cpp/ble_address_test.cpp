// Bluetooth address parsing.
#include "ble/address.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vexa::ble {
namespace {

// One row of the table below: `bytes` picks the branch the loop takes, so a row fills either it or
// `error_message`, and the other stays empty.
struct MacCase {
  std::string_view text;
  std::optional<MacAddress> bytes;  // set when the text parses
  std::string_view error_message;   // set when it does not
};

TEST(BleAddress, ParseMacAddressCases) {
  // The third row shows that a part's width is free: leading zeros and a single plus sign are
  // accepted, so "000FF" gives 0xFF and "+5" gives 0x05. "100" is 256 and overflows a byte. In
  // "100g" that happens before the g is reached, while "10g" still fits (16) and fails on the g.
  const MacCase cases[] = {
      {"12:34:56:78:9A:F0", MacAddress{0x12, 0x34, 0x56, 0x78, 0x9A, 0xF0}, {}},
      {"12:34:56:78:9a:f0", MacAddress{0x12, 0x34, 0x56, 0x78, 0x9A, 0xF0}, {}},
      {"5:005:0:00:000FF:+5", MacAddress{0x05, 0x05, 0x00, 0x00, 0xFF, 0x05}, {}},
      {"12:34:56:78:9A", std::nullopt, "IncorrectByteCount"},
      {"1:2:3:4:5:6:7", std::nullopt, "IncorrectByteCount"},
      {"12:34:56:78:9A:F0:", std::nullopt, "InvalidDigit(Empty)"},
      {"", std::nullopt, "InvalidDigit(Empty)"},
      {"100:34:56:78:9A:F0", std::nullopt, "InvalidDigit(PosOverflow)"},
      {"12:34:5 6:78:9A:F0", std::nullopt, "InvalidDigit(InvalidDigit)"},
      {" 12:34:56:78:9A:F0", std::nullopt, "InvalidDigit(InvalidDigit)"},
      {"-5:34:56:78:9A:F0", std::nullopt, "InvalidDigit(InvalidDigit)"},
      {"+:34:56:78:9A:F0", std::nullopt, "InvalidDigit(InvalidDigit)"},
      {"++5:34:56:78:9A:F0", std::nullopt, "InvalidDigit(InvalidDigit)"},
      {"0x12:34:56:78:9A:F0", std::nullopt, "InvalidDigit(InvalidDigit)"},
      // the first failing part decides; a digit is checked before the size
      {"12:zz:100:78:9A:F0", std::nullopt, "InvalidDigit(InvalidDigit)"},
      {"10g:34:56:78:9A:F0", std::nullopt, "InvalidDigit(InvalidDigit)"},
      {"100g:34:56:78:9A:F0", std::nullopt, "InvalidDigit(PosOverflow)"},
      // a bad part ends the parse even when the count is wrong as well
      {"12:34:xx", std::nullopt, "InvalidDigit(InvalidDigit)"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure; the quotes keep the empty text and a leading space visible.
    SCOPED_TRACE(std::string("text \"") + std::string(c.text) + "\"");
    auto parsed = parse_mac_address(c.text);
    if (c.bytes) {
      // Fatal, as the next line dereferences the result; it ends the whole test, so later rows do
      // not run.
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(*parsed, *c.bytes);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error_message);
    }
  }
}

// Compares the error's fields, where the table above compares only its message.
TEST(BleAddress, ParseErrorKindsAndReasons) {
  using Kind = MacParseError::Kind;
  EXPECT_EQ(parse_mac_address("1:2:3").error().kind, Kind::IncorrectByteCount);
  // The trailing colon leaves an empty seventh part, reported ahead of the wrong count.
  EXPECT_EQ(parse_mac_address("1:2:3:4:5:6:").error(), (MacParseError{Kind::InvalidDigit, IntErrorKind::Empty}));
  // 0x1FF is 511, past 255.
  EXPECT_EQ(parse_mac_address("1:2:3:4:5:1FF").error(), (MacParseError{Kind::InvalidDigit, IntErrorKind::PosOverflow}));
}

}  // namespace
}  // namespace vexa::ble
