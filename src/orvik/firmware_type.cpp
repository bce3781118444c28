#include "orvik/firmware_type.hpp"

#include <cstdint>
#include <mutex>

#include "utils/error.hpp"
#include "utils/forks.hpp"

namespace vexa::orvik {

namespace {

struct SdkConfig {
  utils::ProcessLock mutex;  // taken around a fork: a child keeps the parent's choice
  std::uint8_t fw_type = static_cast<std::uint8_t>(OrvikFirmwareType::V1Touch);
};

// Created by the first caller (concurrent first callers wait for it) and never destroyed, so
// a runtime worker still checking firmware during process exit finds a live mutex.
SdkConfig& sdk_config() {
  static SdkConfig* const config = new SdkConfig();
  return *config;
}

}  // namespace

void set_fw_type(OrvikFirmwareType fw_type) {
  SdkConfig& config = sdk_config();
  std::lock_guard lock(config.mutex);
  config.fw_type = static_cast<std::uint8_t>(fw_type);
}

OrvikFirmwareType get_fw_type() {
  SdkConfig& config = sdk_config();
  std::lock_guard lock(config.mutex);
  return static_cast<OrvikFirmwareType>(config.fw_type);
}

bool is_modbus() { return is_modbus(get_fw_type()); }
bool is_modbus_v1() { return is_modbus_v1(get_fw_type()); }
bool is_modbus_v2() { return is_modbus_v2(get_fw_type()); }
bool is_touch_firmware() { return is_touch_firmware(get_fw_type()); }

// Each predicate copies the type under the lock and returns; the breakdown comes after.
void assert_modbus_firmware() {
  if (!is_modbus()) breakdown("assertion failed: Self::is_modbus()");
}
void assert_modbus_v1() {
  if (!is_modbus_v1()) breakdown("assertion failed: Self::is_modbus_v1()");
}
void assert_modbus_v2() {
  if (!is_modbus_v2()) breakdown("assertion failed: Self::is_modbus_v2()");
}

}  // namespace vexa::orvik
