// Touch-sensor operations: raw data, status, and the setup, calibrate and reset commands.
#include "orvik/touch_sensors.hpp"

#include <array>

#include "orvik/api.hpp"
#include "orvik/convert.hpp"
#include "orvik/firmware_type.hpp"
#include "orvik/operation.hpp"
#include "orvik/registers.hpp"
#include "utils/list_text.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

namespace {

using modbus::ModbusCtx;
using V1 = RegisterAddressV1;

constexpr std::size_t kSensors = 5;
// Exactly the five finger bits: the one mask the hand takes as a single five-register write.
constexpr std::uint8_t kEveryFinger = 0x1F;

// Status block: where each finger's registers start (4000, 4009, 4025, 4041, 4057). The thumb and
// the pinky carry two pads and one proximity pair; the three middle fingers three pads and three.
constexpr std::array<std::size_t, kSensors> kStatusStart = {0, 9, 25, 41, 57};

// The first two pads (normal force, tangential force and direction each) from r[0..5].
TouchSensorStatus first_two_pads(std::span<const std::uint16_t> r) {
  TouchSensorStatus s;
  s.normal_force1 = r[0];
  s.tangential_force1 = r[1];
  s.tangential_direction1 = r[2];
  s.normal_force2 = r[3];
  s.tangential_force2 = r[4];
  s.tangential_direction2 = r[5];
  return s;
}

TouchSensorStatus two_pad_status(std::span<const std::uint16_t> r, std::size_t status_at) {
  TouchSensorStatus s = first_two_pads(r);
  s.self_proximity1 = u32_from_registers(r[6], r[7]);
  // The pinky's mutual proximity pair (8, 9) is in the block but not part of its record.
  s.status = r[status_at];
  return s;
}

TouchSensorStatus three_pad_status(std::span<const std::uint16_t> r) {
  TouchSensorStatus s = first_two_pads(r);
  s.normal_force3 = r[6];
  s.tangential_force3 = r[7];
  s.tangential_direction3 = r[8];
  s.self_proximity1 = u32_from_registers(r[9], r[10]);
  s.self_proximity2 = u32_from_registers(r[11], r[12]);
  s.mutual_proximity = u32_from_registers(r[13], r[14]);
  s.status = r[15];
  return s;
}

bool touch_firmware() { return is_touch_firmware(); }

// One flag per finger from the thumb: 1 where its bit is set.
std::vector<std::uint16_t> finger_flags(std::uint8_t bits) {
  std::vector<std::uint16_t> flags(kSensors);
  for (std::size_t i = 0; i < kSensors; ++i) flags[i] = (bits >> i) & 1U;
  return flags;
}

// Writes 1 to the command register of each finger named in `bits` (`first` is the thumb's): all
// five in one request for exactly 31, otherwise one write per finger, stopping at the first
// failure. Writes already done stay done.
asio::awaitable<Result<void>> command_fingers(ModbusCtx& ctx, std::uint8_t slave_id, std::uint8_t bits,
                                              std::uint16_t first) {
  if (bits == kEveryFinger) {
    co_return co_await modbus::write_multiple_registers(ctx, slave_id, first, std::vector<std::uint16_t>(kSensors, 1));
  }
  for (std::size_t i = 0; i < kSensors; ++i) {
    if (!((bits >> i) & 1U)) continue;
    auto written = co_await modbus::write_single_register(ctx, slave_id, static_cast<std::uint16_t>(first + i), 1);
    if (!written) co_return written;
  }
  co_return Result<void>();
}

asio::awaitable<Result<TouchRawData>> read_raw_data(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto registers =
      co_await modbus::ctx_read_input_registers(ctx, slave_id, reg(V1::GetTouchRawDataThumb), kTouchRawRegisters);
  if (!registers) co_return std::unexpected(registers.error());
  co_return touch_raw_data_from_registers(*registers);
}

asio::awaitable<Result<std::vector<TouchSensorStatus>>> read_status(ModbusCtx& ctx, std::uint8_t slave_id) {
  auto registers =
      co_await modbus::ctx_read_input_registers(ctx, slave_id, reg(V1::GetThumbNormalForce1), kTouchStatusRegisters);
  if (!registers) co_return std::unexpected(registers.error());
  co_return touch_status_from_registers(*registers);
}

asio::awaitable<Result<void>> setup(ModbusCtx& ctx, std::uint8_t slave_id, std::uint8_t bits) {
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, "send touch_sensor_setup command, bits: " + std::to_string(bits));
  auto flags = finger_flags(bits);
  VEXA_LOG(log::Level::Info, log_target::kOrvikApi, "touch_sensor_setup values: " + utils::list_text(flags));
  co_return co_await modbus::write_multiple_registers(ctx, slave_id, reg(V1::SetTouchEnabledThumb), std::move(flags));
}

asio::awaitable<Result<void>> calibrate(ModbusCtx& ctx, std::uint8_t slave_id, std::uint8_t bits) {
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi,
           "send touch sensor calibrate command, bits: " + std::to_string(bits));
  co_return co_await command_fingers(ctx, slave_id, bits, reg(V1::SetThumbCalibration));
}

asio::awaitable<Result<void>> reset(ModbusCtx& ctx, std::uint8_t slave_id, std::uint8_t bits) {
  VEXA_LOG(log::Level::Debug, log_target::kOrvikApi, "send touch sensor reset command, bits: " + std::to_string(bits));
  co_return co_await command_fingers(ctx, slave_id, bits, reg(V1::SetThumbReset));
}

}  // namespace

Result<TouchRawData> touch_raw_data_from_registers(std::span<const std::uint16_t> registers) {
  if (registers.size() < kTouchRawRegisters) {
    VEXA_LOG(log::Level::Warn, log_target::kOrvikApi,
             "orvik_get_touch_sensor_raw_data: invalid values length, " + std::to_string(registers.size()));
    return fail("invalid values length");
  }
  // The block is split by channel count, not by the 22-register spacing of the map's raw-data
  // names: 7 channels for the thumb and the pinky, 11 for the others.
  constexpr std::array<std::size_t, kSensors> kChannels = {7, 11, 11, 11, 7};
  TouchRawData raw;
  std::vector<std::uint32_t>* fields[kSensors] = {&raw.thumb, &raw.index, &raw.middle, &raw.ring, &raw.pinky};
  std::size_t at = 0;
  for (std::size_t f = 0; f < kSensors; ++f) {
    fields[f]->reserve(kChannels[f]);
    for (std::size_t c = 0; c < kChannels[f]; ++c, at += 2) {
      fields[f]->push_back(touch_raw_channel(registers[at], registers[at + 1]));
    }
  }
  return raw;
}

Result<std::vector<TouchSensorStatus>> touch_status_from_registers(std::span<const std::uint16_t> registers) {
  if (registers.size() < kTouchStatusRegisters) return fail("get_touch_sensor_status: invalid values length");
  std::vector<TouchSensorStatus> out;
  out.reserve(kSensors);
  out.push_back(two_pad_status(registers.subspan(kStatusStart[0], 9), 8));
  for (std::size_t f = 1; f < 4; ++f) out.push_back(three_pad_status(registers.subspan(kStatusStart[f], 16)));
  out.push_back(two_pad_status(registers.subspan(kStatusStart[4], 11), 10));
  return out;
}

constexpr decltype(get_touch_sensor_raw_data_async) get_touch_sensor_raw_data_async{
    "Error getting touch sensor raw data: ",
    FirmwareRule::None,
    {&touch_firmware, "orvik_get_touch_sensor_raw_data: deprecated for current firmware, return empty"},
    &read_raw_data};
constexpr decltype(get_touch_sensor_status_async) get_touch_sensor_status_async{
    "Error getting touch sensor status: ",
    FirmwareRule::None,
    {&touch_firmware, "get_touch_sensor_status: deprecated for current firmware, return empty"},
    &read_status};
constexpr decltype(touch_sensor_setup_async) touch_sensor_setup_async{
    "Error setup touch sensor: ",
    FirmwareRule::None,
    {&touch_firmware, "touch_sensor_setup: deprecated for current firmware"},
    &setup};
constexpr decltype(touch_sensor_calibrate_async) touch_sensor_calibrate_async{
    "Error calibrating touch sensor: ",
    FirmwareRule::None,
    {&touch_firmware, "touch_sensor_calibrate: deprecated for current firmware"},
    &calibrate};
constexpr decltype(touch_sensor_reset_async) touch_sensor_reset_async{
    "Error resetting touch sensor: ",
    FirmwareRule::None,
    {&touch_firmware, "touch_sensor_reset: deprecated for current firmware"},
    &reset};

}  // namespace vexa::orvik
