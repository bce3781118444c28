// Scan-result rules of the advertisement, and the texts log records show of the BLE records.
#include "ble/records.hpp"

#include <gtest/gtest.h>

#include "ble/address.hpp"
#include "ble/bluez/objects.hpp"

namespace vexa::ble {
namespace {

// Checks how advertisement and device records are interpreted and shown: which company data wins,
// how pairing mode and battery level are read for each device kind, and how records and BlueZ
// flags turn into text and bits. The tests share no state; each builds its input in place and
// compares the result.
TEST(BleRecords, CompanyDataPrefersThePrimaryIdentifier) {
  const Bytes primary{1}, secondary{2};
  ManufacturerData both{{kSecondaryCompanyId, secondary}, {kPrimaryCompanyId, primary}};
  EXPECT_EQ(*company_data(both), primary);
  ManufacturerData second_only{{kSecondaryCompanyId, secondary}, {0x1234, primary}};
  EXPECT_EQ(*company_data(second_only), secondary);
  ManufacturerData neither{{0x1234, primary}};
  EXPECT_EQ(company_data(neither), nullptr);
}

// The first layout keeps the level in byte 0 and the pairing flag in byte 1, the second in bytes 6
// and 7. Only a flag of 1 means pairing. Data that ends before the flag gives false and level 0,
// even when the level byte is there: {87} does not yield 87.
TEST(BleRecords, AdvertisedStateIsReadByKind) {
  struct Case {
    bool pelw, quorin;
    Bytes data;
    bool pairing;
    std::uint8_t level;
  } cases[] = {
      {true, false, {87, 1}, true, 87},
      {true, false, {87, 2}, false, 87},
      {true, false, {87}, false, 0},
      {false, true, {0, 0, 0, 0, 0, 0, 90, 1}, true, 90},
      {false, true, {0, 0, 0, 0, 0, 0, 90, 0xFF}, false, 90},
      {false, true, {0, 0, 0, 0, 0, 0, 90}, false, 0},
      {true, true, {7, 1, 0, 0, 0, 0, 90, 0}, true, 7},  // the first layout wins
      {true, true, {7}, false, 0},
      {false, false, {87, 1}, false, 0},
  };
  for (const auto& c : cases) {
    PairingAndBattery got = read_advertised_state({c.pelw, c.quorin}, c.data);
    EXPECT_EQ(got.is_in_pairing_mode, c.pairing) << debug_bytes(c.data);
    EXPECT_EQ(got.battery_level, c.level) << debug_bytes(c.data);
  }
  EXPECT_TRUE(kinds_of({kPelwService}).is_pelw);
  // The service list is searched as a whole: the second kind is found although another service is
  // listed with it.
  EXPECT_TRUE(kinds_of({kQuorinService, kPelwService}).is_quorin);
  EXPECT_FALSE(kinds_of({Uuid::from_u16(0x180F)}).is_pelw);
}

TEST(BleRecords, DebugTexts) {
  EXPECT_EQ(
      debug_text(BLEDeviceInfo{"Vexa", "M\"1", "a\\b", "rev\n", ""}),
      R"(BLEDeviceInfo { manufacturer: "Vexa", model: "M\"1", serial: "a\\b", hardware: "rev\n", firmware: "" })");
  // Entries come out by ascending key, not in the order given, with keys in decimal: 0x5A57 is
  // 23127 and follows 1.
  EXPECT_EQ(debug_text(ManufacturerData{{0x5A57, {1, 2}}, {1, {}}}), "{1: [], 23127: [1, 2]}");
  EXPECT_EQ(address_text({0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}), "0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(debug_text(PeripheralId{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}), "PeripheralId(AA:BB:CC:DD:EE:FF)");
}

TEST(BleRecords, CharacteristicFlagsBecomePropertyBits) {
  // Each flag sets one bit of the GATT properties byte: read 0x02 and notify 0x10 give 0x12.
  EXPECT_EQ(bluez::property_bits({"read", "notify"}), 0x12);
  // 0x04 for write-without-response, 0x08 for write and 0x20 for indicate add up to 0x2C.
  EXPECT_EQ(bluez::property_bits({"write-without-response", "write", "indicate"}), 0x2C);
  EXPECT_EQ(bluez::property_bits({"broadcast", "authenticated-signed-writes", "extended-properties"}), 0xC1);
  // BlueZ's flags beyond the declaration's byte (descriptors' security levels) set nothing.
  EXPECT_EQ(bluez::property_bits({"encrypt-read", "reliable-write", "writable-auxiliaries"}), 0x00);
}

}  // namespace
}  // namespace vexa::ble
