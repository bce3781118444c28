// How log records show the facility's identifiers and characteristics.
#include "ble/central.hpp"

#include <cstdio>

#include "ble/address.hpp"

namespace vexa::ble {

std::string debug_text(const PeripheralId& id) { return "PeripheralId(" + address_text(id.address) + ")"; }

std::string debug_text(const Characteristic& characteristic) {
  // The property byte is promoted to int for the format and prints as two digits, so four
  // characters and the terminator fit in eight bytes: kRead | kNotify gives 0x12.
  char bits[8];
  std::snprintf(bits, sizeof bits, "0x%02x", characteristic.properties);
  return "Characteristic { uuid: " + to_string(characteristic.uuid) +
         ", service_uuid: " + to_string(characteristic.service_uuid) + ", properties: " + bits + " }";
}

}  // namespace vexa::ble
