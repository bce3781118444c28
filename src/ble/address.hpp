// The address text that names a peripheral in every BLE callback and log record.
#pragma once

#include <string>

#include "ble/c_utils.hpp"

namespace vexa::ble {

// Two upper-case hexadecimal digits per byte, first byte first, joined by ':'
// (0A:1B:2C:3D:4E:5F).
std::string address_text(const MacAddress& address);

}  // namespace vexa::ble
