// BlueZ's objects as plain values: the properties the central reads, taken from D-Bus variants.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ble/central.hpp"

namespace sdbus {
class Variant;
}

namespace vexa::ble::bluez {

inline constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
inline constexpr const char* kDeviceInterface = "org.bluez.Device1";
inline constexpr const char* kServiceInterface = "org.bluez.GattService1";
inline constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";

using PropertyMap = std::map<std::string, sdbus::Variant>;

struct AdapterObject {
  std::string address;
  std::optional<bool> powered;
};

struct DeviceObject {
  std::string adapter;  // object path
  std::optional<MacAddress> address;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  std::vector<Uuid> uuids;
  ManufacturerData manufacturer_data;
  std::map<Uuid, Bytes> service_data;
  bool connected = false;
  bool services_resolved = false;
};

struct ServiceObject {
  std::string device;  // object path
  std::optional<Uuid> uuid;
};

struct CharacteristicObject {
  std::string service;  // object path
  std::optional<Uuid> uuid;
  std::uint8_t properties = 0;
};

// Each applies the given properties over `object`; names it does not know are skipped, and so
// are values of an unexpected type. `invalidated` names properties that no longer have a value.
void apply(AdapterObject& object, const PropertyMap& changed, const std::vector<std::string>& invalidated);
void apply(DeviceObject& object, const PropertyMap& changed, const std::vector<std::string>& invalidated);
void apply(ServiceObject& object, const PropertyMap& changed);
void apply(CharacteristicObject& object, const PropertyMap& changed);

// GattCharacteristic1.Flags ("read", "notify", ...) as the declaration's property bits.
std::uint8_t property_bits(const std::vector<std::string>& flags);

// The Value of a GattCharacteristic1 change, if it carries one.
std::optional<Bytes> changed_value(const PropertyMap& changed);

}  // namespace vexa::ble::bluez
