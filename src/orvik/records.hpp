// The hand's information and settings records as plain values, with their text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvik/enums.hpp"

namespace vexa::orvik {

struct DeviceInfo {
  SkuType sku_type = SkuType::MediumRight;
  std::string serial_number;
  std::string firmware_version;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct SerialPortCfg {
  std::uint8_t slave_id = 0;
  Baudrate baudrate = Baudrate::Baud115200;
  friend bool operator==(const SerialPortCfg&, const SerialPortCfg&) = default;
};

struct LedInfo {
  LedColor color = LedColor::Unchanged;
  LedMode mode = LedMode::None;
  friend bool operator==(const LedInfo&, const LedInfo&) = default;
};

struct ButtonPressEvent {
  std::int32_t timestamp = 0;
  std::int32_t button_id = 0;
  PressState press_state = PressState::None;
  friend bool operator==(const ButtonPressEvent&, const ButtonPressEvent&) = default;
};

struct TurboConfig {
  std::uint16_t interval = 0;
  std::uint16_t duration = 0;
  friend bool operator==(const TurboConfig&, const TurboConfig&) = default;
};

// Positions, speeds, currents and states of the motors, one per motor in FingerId order as the
// hand reports them (six), though a record built by hand may hold any number.
struct MotorStatusData {
  std::vector<std::uint8_t> positions;
  std::vector<std::int8_t> speeds;
  std::vector<std::int8_t> currents;
  std::vector<MotorState> states;
  friend bool operator==(const MotorStatusData&, const MotorStatusData&) = default;

  // Exactly six zero currents and six Idle states.
  bool is_idle() const;
  // No position among the first six is off 0.
  bool is_opened() const;
  // Every position among the first six reaches its finger's closing threshold.
  bool is_closed() const;
};

// One finger's processed touch readings; fields a finger's sensor lacks stay 0.
struct TouchSensorStatus {
  std::uint16_t normal_force1 = 0;
  std::uint16_t normal_force2 = 0;
  std::uint16_t normal_force3 = 0;
  std::uint16_t tangential_force1 = 0;
  std::uint16_t tangential_force2 = 0;
  std::uint16_t tangential_force3 = 0;
  std::uint16_t tangential_direction1 = 0;
  std::uint16_t tangential_direction2 = 0;
  std::uint16_t tangential_direction3 = 0;
  std::uint32_t self_proximity1 = 0;
  std::uint32_t self_proximity2 = 0;
  std::uint32_t mutual_proximity = 0;
  std::uint16_t status = 0;
  // Status codes other than 0 and 1 are neither.
  bool is_normal() const { return status == 0; }
  bool is_abnormal() const { return status == 1; }
  friend bool operator==(const TouchSensorStatus&, const TouchSensorStatus&) = default;
};

// Raw channel values of the five touch sensors.
struct TouchRawData {
  std::vector<std::uint32_t> thumb;
  std::vector<std::uint32_t> index;
  std::vector<std::uint32_t> middle;
  std::vector<std::uint32_t> ring;
  std::vector<std::uint32_t> pinky;
  friend bool operator==(const TouchRawData&, const TouchRawData&) = default;
};

// One row of a stored gesture.
struct ActionSequenceItem {
  std::uint8_t index = 0;
  std::uint16_t duration = 0;
  std::vector<std::uint16_t> positions;
  std::vector<std::int16_t> speeds;
  std::vector<std::int16_t> strengths;
  friend bool operator==(const ActionSequenceItem&, const ActionSequenceItem&) = default;
};

struct ActionSequence {
  ActionSequenceId action_id = ActionSequenceId::DefaultGestureOpen;
  std::vector<ActionSequenceItem> data;
  friend bool operator==(const ActionSequence&, const ActionSequence&) = default;
};

// "DeviceInfo { sku_type: MediumRight, serial_number: ..., firmware_version: ... }": enum fields
// by their plain variant name, texts as they are.
std::string description(const DeviceInfo& info);
std::string description(const SerialPortCfg& cfg);
std::string description(const LedInfo& led);
std::string description(const ButtonPressEvent& event);
std::string description(const TurboConfig& turbo);
// Several lines: "MotorStatusData {", one indented line per list, each ending in a comma, "}".
std::string description(const MotorStatusData& status);
// Multi-line forms: each field on a line opened by a line break, ten spaces, a tab and a space.
std::string description(const TouchSensorStatus& status);
std::string description(const TouchRawData& raw);
std::string description(const ActionSequenceItem& item);
std::string description(const ActionSequence& sequence);

// Compact JSON: {"sku_type":"MediumRight","serial_number":"...","firmware_version":"..."}.
std::string device_info_json(const DeviceInfo& info);

// A JSON string literal of UTF-8 `text`: quotes, backslashes and control characters escaped.
std::string json_string(std::string_view text);
// The quoted form log records show a text in: "\"a\\\"b\"", control characters as escapes.
std::string debug_string(std::string_view text);

}  // namespace vexa::orvik
