// The hand's information and settings records as plain values, with their text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// "DeviceInfo { sku_type: MediumRight, serial_number: ..., firmware_version: ... }": enum fields
// by their plain variant name, texts as they are.
std::string description(const DeviceInfo& info);
std::string description(const SerialPortCfg& cfg);
std::string description(const LedInfo& led);
std::string description(const ButtonPressEvent& event);
std::string description(const TurboConfig& turbo);

// Compact JSON: {"sku_type":"MediumRight","serial_number":"...","firmware_version":"..."}.
std::string device_info_json(const DeviceInfo& info);

// A JSON string literal of UTF-8 `text`: quotes, backslashes and control characters escaped.
std::string json_string(std::string_view text);
// The quoted form log records show a text in: "\"a\\\"b\"", control characters as escapes.
std::string debug_string(std::string_view text);

}  // namespace vexa::orvik
