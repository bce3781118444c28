// The two records BLE callbacks receive, and how an advertisement fills a scan result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ble/central.hpp"

namespace vexa::ble {

struct ScanResult {
  std::string id;    // address text
  std::string name;  // "N/A" when the peripheral advertises none
  std::int16_t rssi = 0;
  bool is_in_pairing_mode = false;
  std::uint8_t battery_level = 0;
};

struct BLEDeviceInfo {
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::string hardware;
  std::string firmware;
};

// `BLEDeviceInfo { manufacturer: "...", model: "...", serial: "...", hardware: "...", firmware: "..." }`
std::string debug_text(const BLEDeviceInfo& info);

// A text as a quoted string with the usual debug escapes.
std::string quoted(std::string_view text);

// Manufacturer data is kept under one of two company identifiers; the first is preferred.
inline constexpr std::uint16_t kPrimaryCompanyId = 0x5A57;
inline constexpr std::uint16_t kSecondaryCompanyId = 0x575A;

inline constexpr Uuid kPelwService = uuid_literal("0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
inline constexpr Uuid kQuorinService = uuid_literal("4de50001-a20c-ae01-bf63-0242ac130002");

struct PeripheralKinds {
  bool is_pelw = false;
  bool is_quorin = false;
};

PeripheralKinds kinds_of(const std::vector<Uuid>& services);

// The manufacturer data entry a scan result is read from, if the map has one.
const Bytes* company_data(const ManufacturerData& data);

struct PairingAndBattery {
  bool is_in_pairing_mode = false;
  std::uint8_t battery_level = 0;
};

// Reads the entry by kind: a Pelw layout needs 2 bytes (level, pairing), a Quorin layout 8 (level
// at 6, pairing at 7); the Pelw layout wins when both apply. Pairing means the byte is exactly 1.
PairingAndBattery read_advertised_state(PeripheralKinds kinds, const Bytes& data);

// "{23127: [1, 2]}": how log records show manufacturer data.
std::string debug_text(const ManufacturerData& data);
std::string debug_text(const std::map<Uuid, Bytes>& service_data);
std::string debug_text(const std::vector<Uuid>& uuids);
std::string debug_bytes(const Bytes& bytes);

}  // namespace vexa::ble
