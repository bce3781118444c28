// The process-wide firmware type and the checks every hand operation makes against it.
#pragma once

#include "orvik/enums.hpp"

namespace vexa::orvik {

// What each firmware type offers, for a given type; the setting-reading forms below use these.
constexpr bool is_modbus(OrvikFirmwareType fw) { return fw != OrvikFirmwareType::RS485Protobuf; }
constexpr bool is_modbus_v1(OrvikFirmwareType fw) {
  return fw == OrvikFirmwareType::V1Standard || fw == OrvikFirmwareType::V1Touch;
}
constexpr bool is_modbus_v2(OrvikFirmwareType fw) { return fw == OrvikFirmwareType::V2Standard; }
constexpr bool is_touch_firmware(OrvikFirmwareType fw) { return fw == OrvikFirmwareType::V1Touch; }

// The setting starts as V1Touch on first use, whichever call comes first, and lives until the
// process ends. Every call takes the lock for one read or one write; nothing is cached, so a
// later set_fw_type changes the answer of every later check.
void set_fw_type(OrvikFirmwareType fw_type);
OrvikFirmwareType get_fw_type();

bool is_modbus();
bool is_modbus_v1();
bool is_modbus_v2();
bool is_touch_firmware();

// Break down with "assertion failed: Self::is_modbus()" (resp. is_modbus_v1, is_modbus_v2)
// when the current firmware type fails the check. The lock is released before, so the setting
// stays usable.
void assert_modbus_firmware();
void assert_modbus_v1();
void assert_modbus_v2();

}  // namespace vexa::orvik
