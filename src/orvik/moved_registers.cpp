/*
 * Maps each moved function to its address by asking for the firmware type on every call. The LED
 * address tests for the first generation and the others for the second, so callers should have
 * applied a Modbus rule before.
 */
#include "orvik/moved_registers.hpp"

#include "orvik/firmware_type.hpp"
#include "orvik/registers.hpp"

namespace vexa::orvik {

namespace {
using V1 = RegisterAddressV1;
using V2 = RegisterAddressV2;
}  // namespace

std::uint16_t led_register() { return is_modbus_v1() ? reg(V1::Led) : reg(V2::Led); }
std::uint16_t turbo_register() { return is_modbus_v2() ? reg(V2::Turbo) : reg(V1::Turbo); }
std::uint16_t turbo_timing_register() { return is_modbus_v2() ? reg(V2::TurboInterval) : reg(V1::TurboInterval); }
std::uint16_t auto_calibration_register() {
  return is_modbus_v2() ? reg(V2::AutoCalibration) : reg(V1::AutoCalibration);
}
std::uint16_t manual_calibration_register() {
  return is_modbus_v2() ? reg(V2::ManualCalibration) : reg(V1::ManualCalibration);
}

}  // namespace vexa::orvik
