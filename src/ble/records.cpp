// Scan results from advertisements, and the debug texts of the BLE records.
#include "ble/records.hpp"

#include <algorithm>

#include "wire/text.hpp"

namespace vexa::ble {

// Decodes pairing and battery state from advertisements and renders BLE records as text. The
// service list decides the peripheral's kinds, and those kinds choose the byte layout by which its
// manufacturer data is read. The functions keep no state between calls, and the container texts
// build on the byte and UUID texts.
std::string quoted(std::string_view text) {
  std::string out;
  wire::append_debug_string(out, text);
  return out;
}

std::string debug_text(const BLEDeviceInfo& info) {
  return "BLEDeviceInfo { manufacturer: " + quoted(info.manufacturer) + ", model: " + quoted(info.model) +
         ", serial: " + quoted(info.serial) + ", hardware: " + quoted(info.hardware) +
         ", firmware: " + quoted(info.firmware) + " }";
}

PeripheralKinds kinds_of(const std::vector<Uuid>& services) {
  auto has = [&](const Uuid& u) { return std::find(services.begin(), services.end(), u) != services.end(); };
  return PeripheralKinds{has(kPelwService), has(kQuorinService)};
}

// The result points into the caller's map, so it must not outlive that entry. An entry under the
// primary identifier wins even when it is empty.
const Bytes* company_data(const ManufacturerData& data) {
  for (std::uint16_t company : {kPrimaryCompanyId, kSecondaryCompanyId}) {
    auto it = data.find(company);
    if (it != data.end()) return &it->second;
  }
  return nullptr;
}

// For a Pelw peripheral {80, 1} gives level 80 and pairing on, while {80, 2} gives pairing off.
// Data too short for its layout gives level 0 and no pairing, the same as a real reading of 0.
// Levels are not range-checked.
PairingAndBattery read_advertised_state(PeripheralKinds kinds, const Bytes& data) {
  if (kinds.is_pelw && data.size() >= 2) return {data[1] == 1, data[0]};
  if (kinds.is_quorin && data.size() >= 8) return {data[7] == 1, data[6]};
  return {};
}

std::string debug_bytes(const Bytes& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

std::string debug_text(const ManufacturerData& data) {
  std::string out = "{";
  bool first = true;
  for (const auto& [company, bytes] : data) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(company) + ": " + debug_bytes(bytes);
  }
  return out + "}";
}

std::string debug_text(const std::map<Uuid, Bytes>& service_data) {
  std::string out = "{";
  bool first = true;
  // The map iterates in key order, so equal maps give equal text.
  for (const auto& [uuid, bytes] : service_data) {
    if (!first) out += ", ";
    first = false;
    out += to_string(uuid) + ": " + debug_bytes(bytes);
  }
  return out + "}";
}

std::string debug_text(const std::vector<Uuid>& uuids) {
  std::string out = "[";
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    if (i) out += ", ";
    out += to_string(uuids[i]);
  }
  return out + "]";
}

}  // namespace vexa::ble
