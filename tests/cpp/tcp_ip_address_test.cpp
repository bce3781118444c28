// IP address literals: what is read as an address, what is refused, and the text written back.
#include "tcp/ip_address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vexa::tcp {
namespace {

// Checks how address literals are read and written back. Each table row pairs an input with its
// expected standard form, or with null when parse_ip_address must give no value. An accepted input
// goes through parser, writer and parser again, which shows the written form to be stable as well
// as right. The other tests look at the stored version and bytes, and at the text with a port.
struct Case {
  const char* text;
  const char* written;  // null: refused
};

TEST(IpAddress, ReadsLiteralsAndWritesTheirStandardForm) {
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::1", "::1"},
      {"::", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"FE80::0001", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::ffff:192.168.1.2", "::ffff:192.168.1.2"},
      {"::1.2.3.4", "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"localhost", nullptr},
      {"127.0.0.1:8080", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"127.0.0.01", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.0.0.1", nullptr},
      {"1234.0.0.1", nullptr},
      {" 127.0.0.1", nullptr},
      {"", nullptr},
      {"1::2::3", nullptr},
      {":::", nullptr},
      {":1::", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7:8::", nullptr},
      {"12345::", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1.2.3.4::", nullptr},
      {"::1.2.3.04", nullptr},
      {"g::1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = parse_ip_address(c.text);
    if (!c.written) {
      EXPECT_FALSE(address.has_value());
      continue;
    }
    // Guards the dereference below; a failed ASSERT leaves the whole test, so later rows are not
    // tried.
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(to_string(*address), c.written);
    EXPECT_EQ(parse_ip_address(to_string(*address)), address);
  }
}

TEST(IpAddress, VersionAndBytes) {
  auto v4 = parse_ip_address("10.1.2.3");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->version, IpAddress::Version::V4);
  EXPECT_EQ(v4->bytes[0], 10);
  EXPECT_EQ(v4->bytes[3], 3);
  auto v6 = parse_ip_address("::ffff:10.1.2.3");
  ASSERT_TRUE(v6);
  // A mapped IPv4 address stays V6: its dotted part fills bytes 12 to 15, behind 0xff at 10 and
  // 11, so the final 3 sits at index 15.
  EXPECT_EQ(v6->version, IpAddress::Version::V6);
  EXPECT_EQ(v6->bytes[10], 0xff);
  EXPECT_EQ(v6->bytes[15], 3);
}

TEST(IpAddress, AddressTextHasNoBrackets) {
  // The result ::1:5000 would itself read as an IPv6 literal, so this text cannot be split back
  // into address and port.
  EXPECT_EQ(address_text(*parse_ip_address("::1"), 5000), "::1:5000");
  EXPECT_EQ(address_text(*parse_ip_address("127.0.0.1"), 0), "127.0.0.1:0");
}

}  // namespace
}  // namespace vexa::tcp
