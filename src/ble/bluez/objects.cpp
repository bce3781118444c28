// Reading BlueZ property maps into the plain object values.
#include "ble/bluez/objects.hpp"

#include <sdbus-c++/Types.h>

#include <algorithm>

namespace vexa::ble::bluez {

namespace {

// Converts D-Bus property maps into typed fields, taking a value only when its variant holds
// exactly the expected type. The apply() overloads work as partial updates: a property missing
// from the map leaves its field alone, so the same code serves a first full read and later
// changes. For adapters and devices, invalidated names are handled after the new values, so a name
// in both ends up unset.
template <class T>
std::optional<T> get(const PropertyMap& map, const char* name) {
  auto it = map.find(name);
  if (it == map.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

bool invalidated_has(const std::vector<std::string>& invalidated, const char* name) {
  return std::find(invalidated.begin(), invalidated.end(), name) != invalidated.end();
}

// Texts that do not parse are left out, so the result can be shorter than the input. Order and
// duplicates are kept.
std::vector<Uuid> uuid_list(const std::vector<std::string>& texts) {
  std::vector<Uuid> out;
  for (const auto& t : texts) {
    if (auto u = parse_uuid(t)) out.push_back(*u);
  }
  return out;
}

}  // namespace

void apply(AdapterObject& object, const PropertyMap& changed, const std::vector<std::string>& invalidated) {
  if (auto v = get<std::string>(changed, "Address")) object.address = *v;
  if (auto v = get<bool>(changed, "Powered")) object.powered = *v;
  // Reset to unset, not to false: adapter_state() then reports Unknown, not PoweredOff.
  if (invalidated_has(invalidated, "Powered")) object.powered.reset();
}

void apply(DeviceObject& object, const PropertyMap& changed, const std::vector<std::string>& invalidated) {
  if (auto v = get<sdbus::ObjectPath>(changed, "Adapter")) object.adapter = *v;
  if (auto v = get<std::string>(changed, "Address")) {
    // An address that does not parse leaves the earlier one in place.
    if (auto a = parse_mac_address(*v)) object.address = *a;
  }
  if (auto v = get<std::string>(changed, "Name")) object.name = *v;
  if (auto v = get<std::int16_t>(changed, "RSSI")) object.rssi = *v;
  if (auto v = get<std::vector<std::string>>(changed, "UUIDs")) object.uuids = uuid_list(*v);
  if (auto v = get<std::map<std::uint16_t, sdbus::Variant>>(changed, "ManufacturerData")) {
    // The property carries the whole dictionary, so old entries are dropped first. With companies
    // 1 and 2 stored, a change holding only 2 leaves only 2.
    object.manufacturer_data.clear();
    for (const auto& [company, data] : *v) {
      if (data.containsValueOfType<Bytes>()) object.manufacturer_data[company] = data.get<Bytes>();
    }
  }
  if (auto v = get<std::map<std::string, sdbus::Variant>>(changed, "ServiceData")) {
    object.service_data.clear();
    for (const auto& [text, data] : *v) {
      auto uuid = parse_uuid(text);
      // An entry is skipped alone if its key is no UUID or its data is not a byte array; the
      // others are still stored.
      if (uuid && data.containsValueOfType<Bytes>()) object.service_data[*uuid] = data.get<Bytes>();
    }
  }
  if (auto v = get<bool>(changed, "Connected")) object.connected = *v;
  if (auto v = get<bool>(changed, "ServicesResolved")) object.services_resolved = *v;

  if (invalidated_has(invalidated, "Name")) object.name.reset();
  // An unset RSSI is what lets the model report the device as discovered again at its next
  // reading.
  if (invalidated_has(invalidated, "RSSI")) object.rssi.reset();
  if (invalidated_has(invalidated, "UUIDs")) object.uuids.clear();
  if (invalidated_has(invalidated, "ManufacturerData")) object.manufacturer_data.clear();
  if (invalidated_has(invalidated, "ServiceData")) object.service_data.clear();
}

void apply(ServiceObject& object, const PropertyMap& changed) {
  if (auto v = get<sdbus::ObjectPath>(changed, "Device")) object.device = *v;
  // Unlike a device address, a UUID that does not parse clears the stored one, and
  // Model::characteristics() then leaves out everything under this service.
  if (auto v = get<std::string>(changed, "UUID")) object.uuid = parse_uuid(*v);
}

void apply(CharacteristicObject& object, const PropertyMap& changed) {
  if (auto v = get<sdbus::ObjectPath>(changed, "Service")) object.service = *v;
  if (auto v = get<std::string>(changed, "UUID")) object.uuid = parse_uuid(*v);
  // The bits are computed afresh from the full list, so a flag no longer listed loses its bit.
  if (auto v = get<std::vector<std::string>>(changed, "Flags")) object.properties = property_bits(*v);
}

// Flags outside the table add nothing, and an empty list gives 0. For example "read", "notify" and
// an unlisted flag give kRead | kNotify.
std::uint8_t property_bits(const std::vector<std::string>& flags) {
  static constexpr std::pair<const char*, std::uint8_t> kBits[] = {
      {"broadcast", char_props::kBroadcast},
      {"read", char_props::kRead},
      {"write-without-response", char_props::kWriteWithoutResponse},
      {"write", char_props::kWrite},
      {"notify", char_props::kNotify},
      {"indicate", char_props::kIndicate},
      {"authenticated-signed-writes", char_props::kAuthenticatedSignedWrites},
      {"extended-properties", char_props::kExtendedProperties},
  };
  std::uint8_t bits = 0;
  for (const auto& flag : flags) {
    for (const auto& [name, bit] : kBits) {
      // Whole names are compared, so "write-without-response" does not also set the bit for
      // "write". Setting by OR makes a repeated flag harmless.
      if (flag == name) bits |= bit;
    }
  }
  return bits;
}

// An empty byte array is still a value and comes back as empty Bytes; only a missing Value or one
// of another type gives nullopt.
std::optional<Bytes> changed_value(const PropertyMap& changed) { return get<Bytes>(changed, "Value"); }

}  // namespace vexa::ble::bluez
