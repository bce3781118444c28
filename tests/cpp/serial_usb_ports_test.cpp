// USB port listing by vendor and product id against a fake lister: the filter, the JSON of the
// names, the records, and the hand's listing fed by the same list.
#include "serial/usb_ports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_port_lister.hpp"
#include "log_capture.hpp"
#include "orvik/ports.hpp"

namespace vexa::serial {
namespace {

using test::native;
using test::usb;

class UsbPortsTest : public ::testing::Test {
 protected:
  // The capture is shared between tests, so records left by an earlier one would break the exact
  // comparisons below.
  void SetUp() override { test::log_capture().clear(); }
  // Narrowed to one level and the serial port's log target, so records of other modules do not
  // count.
  std::vector<std::string> logged(log::Level level) {
    return test::log_capture().messages(level, vexa::log_target::kSerialPort);
  }
  test::FakeLister lister;
};

TEST_F(UsbPortsTest, OnlyPortsWithBothIdsInListOrder) {
  // Near misses surround the matches: ttyUSB1 shares only the vendor id with ttyUSB0, ttyUSB2 only
  // the product id, and ttyS0 is not a USB port. The two 0x0403:0x6001 ports stand apart, so the
  // expected JSON also pins the list's order.
  lister.ports = std::vector<PortInfo>{
      usb("/dev/ttyUSB0", 0x0403, 0x6001), native("/dev/ttyS0"),
      usb("/dev/ttyUSB1", 0x0403, 0x6015), usb("/dev/ttyUSB2", 0x067B, 0x6001),
      usb("/dev/ttyACM0", 0x0403, 0x6001), usb("/dev/ttyUSB3", 0, 0),
      usb("/dev/ttyUSB4", 0x0403, 0),
  };
  struct Case {
    std::uint16_t vid, pid;
    std::string json;
  };
  const Case cases[] = {
      {0x0403, 0x6001, R"([{"port_name":"/dev/ttyUSB0"},{"port_name":"/dev/ttyACM0"}])"},  // two of one model
      {0x0403, 0x6015, R"([{"port_name":"/dev/ttyUSB1"}])"},
      {0x067B, 0x6001, R"([{"port_name":"/dev/ttyUSB2"}])"},  // the product id alone is not enough
      {0x067B, 0x2303, "[]"},
      {0, 0, R"([{"port_name":"/dev/ttyUSB3"}])"},  // 0 is no wildcard: only devices that report it
      {0x0403, 0, R"([{"port_name":"/dev/ttyUSB4"}])"},
      {0xFFFF, 0xFFFF, "[]"},
  };
  for (const auto& c : cases) {
    // The ids print in decimal on a failure: 0x0403 and 0x6001 show as 1027:24577.
    EXPECT_EQ(available_usb_ports_json(lister, c.vid, c.pid), c.json) << c.vid << ":" << c.pid;
  }
}

TEST_F(UsbPortsTest, NamesAreEscapedAsJsonStrings) {
  lister.ports =
      std::vector<PortInfo>{usb("/dev/serial/by-id/usb-\"Vexa\"\\hand\t\x01-if00", 1, 2), usb("/dev/ttyÜSB0", 1, 2)};
  EXPECT_EQ(available_usb_ports_json(lister, 1, 2),
            "[{\"port_name\":\"/dev/serial/by-id/usb-\\\"Vexa\\\"\\\\hand\\t\\u0001-if00\"},"
            "{\"port_name\":\"/dev/ttyÜSB0\"}]");
}

TEST_F(UsbPortsTest, RecordsOfTheListAndOfTheMatches) {
  lister.ports = std::vector<PortInfo>{native("/dev/ttyS0")};
  EXPECT_EQ(available_usb_ports_json(lister, 0x0403, 0x6001), "[]");
  // The list is not empty here, yet this record is: it leaves out the native port before any id is
  // compared.
  EXPECT_EQ(logged(log::Level::Debug), std::vector<std::string>{"usb ports: []"});
  EXPECT_EQ(logged(log::Level::Info), std::vector<std::string>{"Available USB ports: []"});

  // Without this the Info comparison below would also see the first call's empty record.
  test::log_capture().clear();
  auto port = usb("/dev/ttyUSB0", 0x0403, 0x6001);
  port.serial_number = "A10K";
  port.manufacturer = "FTDI";
  port.product = "FT232R USB UART";
  // The second port differs in product id alone and must be absent from the Info record, which
  // shows matches only.
  lister.ports = std::vector<PortInfo>{port, usb("/dev/ttyUSB1", 0x0403, 0x6015)};
  available_usb_ports_json(lister, 0x0403, 0x6001);
  EXPECT_EQ(
      logged(log::Level::Info),
      std::vector<std::string>{"Available USB ports: [{name: \"/dev/ttyUSB0\", vid: 0x0403, pid: 0x6001, "
                               "serial_number: \"A10K\", manufacturer: \"FTDI\", product: \"FT232R USB UART\"}]"});
}

TEST_F(UsbPortsTest, EnumerationFailureGivesAnEmptyList) {
  lister.ports = fail("Could not open /sys/class/tty");
  // The result is the same as for no match; only the warning tells the two apart.
  EXPECT_EQ(available_usb_ports_json(lister, 0x0403, 0x6001), "[]");
  EXPECT_EQ(logged(log::Level::Warn),
            std::vector<std::string>{"Error getting available ports: Could not open /sys/class/tty"});
  EXPECT_EQ(logged(log::Level::Info), std::vector<std::string>{"Available USB ports: []"});
}

// The hand's listing takes the same list and keeps its own adapters.
TEST_F(UsbPortsTest, HandListingUsesTheSameList) {
  lister.ports = std::vector<PortInfo>{native("/dev/ttyS0"), usb("/dev/ttyUSB0", 0x0403, 0x6001),
                                       usb("/dev/ttyUSB1", 0x1234, 0x5678)};
  EXPECT_EQ(orvik::available_ports_json(lister), available_usb_ports_json(lister, 0x0403, 0x6001));
  // One record from each of the two listings.
  EXPECT_EQ(logged(log::Level::Debug).size(), 2u);
}

}  // namespace
}  // namespace vexa::serial
