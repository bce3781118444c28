// Text forms of the hand records, the JSON of a DeviceInfo, the quoted form of texts in records,
// and the list of supported serial adapters.
#include "orvik/records.hpp"

#include <gtest/gtest.h>

#include "fake_port_lister.hpp"
#include "log_capture.hpp"
#include "orvik/ports.hpp"
#include "serial/usb_ports.hpp"

namespace {

namespace orvik = vexa::orvik;
using vexa::serial::PortInfo;

// Texts go into these descriptions raw: the quote in a"b is neither escaped nor wrapped, and an
// empty text leaves nothing, so an empty firmware_version shows as two spaces before the closing
// brace.
TEST(OrvikRecords, Descriptions) {
  EXPECT_EQ(orvik::description(orvik::DeviceInfo{orvik::SkuType::SmallLeft, "", ""}),
            "DeviceInfo { sku_type: SmallLeft, serial_number: , firmware_version:  }");
  EXPECT_EQ(orvik::description(orvik::DeviceInfo{orvik::SkuType::MediumRight, "a\"b", "V1"}),
            "DeviceInfo { sku_type: MediumRight, serial_number: a\"b, firmware_version: V1 }");
  EXPECT_EQ(orvik::description(orvik::SerialPortCfg{255, orvik::Baudrate::Baud460800}),
            "SerialPortCfg { slave_id: 255, baudrate: Baud460800 }");
  EXPECT_EQ(orvik::description(orvik::LedInfo{orvik::LedColor::RGB, orvik::LedMode::Blink0_5Hz}),
            "LedInfo { color: RGB, mode: Blink0_5Hz }");
  EXPECT_EQ(orvik::description(orvik::ButtonPressEvent{-5, 0, orvik::PressState::Down}),
            "ButtonPressEvent { timestamp: -5, button_id: 0, press_state: Down }");
  EXPECT_EQ(orvik::description(orvik::TurboConfig{100, 2000}), "TurboConfig { interval: 100, duration: 2000 }");
}

TEST(OrvikRecords, DeviceInfoJson) {
  struct Case {
    orvik::DeviceInfo info;
    const char* json;
  };
  const Case cases[] = {
      {{orvik::SkuType::MediumRight, "", ""}, R"({"sku_type":"MediumRight","serial_number":"","firmware_version":""})"},
      {{orvik::SkuType::SmallLeft, "", ""}, R"({"sku_type":"SmallLeft","serial_number":"","firmware_version":""})"},
      {{orvik::SkuType::SmallRight, "a\"b\\c", "x\ny\x01"},
       R"({"sku_type":"SmallRight","serial_number":"a\"b\\c","firmware_version":"x\ny\u0001"})"},
      {{orvik::SkuType::MediumLeft, "\xC3\xA9", "V"},
       "{\"sku_type\":\"MediumLeft\",\"serial_number\":\"\xC3\xA9\","
       "\"firmware_version\":\"V\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(orvik::device_info_json(c.info), c.json);
}

TEST(OrvikRecords, DebugString) {
  struct Case {
    // A std::string rather than a C string, because one case starts with a NUL byte and needs its
    // explicit length of 3 to be kept.
    std::string text;
    const char* quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"ABC", R"("ABC")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\0AB", 3), R"("\0AB")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},  // U+00E9 stays as it is
      {"\xC2\x85", R"("\u{85}")"},   // U+0085 is a control character
  };
  for (const auto& c : cases) EXPECT_EQ(orvik::debug_string(c.text), c.quoted) << c.quoted;
}

using vexa::test::FakeLister;
using vexa::test::usb;

TEST(OrvikPorts, OnlySupportedAdaptersInListOrder) {
  vexa::test::log_capture();
  FakeLister lister;
  PortInfo plain;
  plain.name = "/dev/ttyS0";
  // Vendor and product are matched together: 0x0403 passes with 0x6001 and 0x6015 but not with
  // 0x6010. The order is deliberately unsorted, so ttyUSB3 must stay ahead of ttyUSB1.
  lister.ports = std::vector<PortInfo>{usb("/dev/ttyUSB3", 0x067B, 0x2303), plain, usb("/dev/ttyUSB0", 0x0403, 0x6010),
                                       usb("/dev/ttyUSB1", 0x0403, 0x6001), usb("/dev/ttyACM0", 0x0403, 0x6015)};
  EXPECT_EQ(orvik::available_ports_json(lister),
            R"([{"port_name":"/dev/ttyUSB3"},{"port_name":"/dev/ttyUSB1"},{"port_name":"/dev/ttyACM0"}])");
  lister.ports = std::vector<PortInfo>{plain};
  EXPECT_EQ(orvik::available_ports_json(lister), "[]");
}

// The caller gets the same "[]" as when no adapter is supported; the Warn record is what tells the
// two apart.
TEST(OrvikPorts, AnEnumerationErrorGivesAnEmptyList) {
  auto& capture = vexa::test::log_capture();
  // The capture is shared between tests, and the exact comparison below would fail on records left
  // by an earlier one.
  capture.clear();
  FakeLister lister;
  lister.ports = vexa::fail("no access");
  EXPECT_EQ(orvik::available_ports_json(lister), "[]");
  EXPECT_EQ(capture.messages(vexa::log::Level::Warn, vexa::log_target::kSerialPort),
            std::vector<std::string>{"Error getting available ports: no access"});
}

TEST(OrvikPorts, UsbPortsAreLogged) {
  auto& capture = vexa::test::log_capture();
  capture.clear();
  FakeLister lister;
  PortInfo plain;
  plain.name = "/dev/ttyS0";
  lister.ports = std::vector<PortInfo>{plain, usb("/dev/ttyUSB1", 0x0403, 0x6001)};
  auto ports = vexa::serial::list_usb_serial_ports(lister);
  ASSERT_EQ(ports.size(), 1U);
  // The whole list goes into one record, without the plain port. Ids are padded to four hex
  // digits, as in 0x0403, and texts that were not set show as "".
  EXPECT_EQ(capture.messages(vexa::log::Level::Debug, vexa::log_target::kSerialPort),
            std::vector<std::string>{"usb ports: [{name: \"/dev/ttyUSB1\", vid: 0x0403, pid: 0x6001, serial_number: "
                                     "\"\", manufacturer: \"\", product: \"\"}]"});
}

}  // namespace
