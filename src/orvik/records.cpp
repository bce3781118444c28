#include "orvik/records.hpp"

#include <cstdio>

#include "utils/enum_table.hpp"

namespace vexa::orvik {

namespace {

std::string name(auto value) { return std::string(enum_name(value)); }

std::string hex_escape(const char* format, unsigned code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, code);
  return buf;
}

// Length of the UTF-8 sequence that starts with `lead`, 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

std::string description(const DeviceInfo& info) {
  return "DeviceInfo { sku_type: " + name(info.sku_type) + ", serial_number: " + info.serial_number +
         ", firmware_version: " + info.firmware_version + " }";
}

std::string description(const SerialPortCfg& cfg) {
  return "SerialPortCfg { slave_id: " + std::to_string(cfg.slave_id) + ", baudrate: " + name(cfg.baudrate) + " }";
}

std::string description(const LedInfo& led) {
  return "LedInfo { color: " + name(led.color) + ", mode: " + name(led.mode) + " }";
}

std::string description(const ButtonPressEvent& event) {
  return "ButtonPressEvent { timestamp: " + std::to_string(event.timestamp) +
         ", button_id: " + std::to_string(event.button_id) + ", press_state: " + name(event.press_state) + " }";
}

std::string description(const TurboConfig& turbo) {
  return "TurboConfig { interval: " + std::to_string(turbo.interval) +
         ", duration: " + std::to_string(turbo.duration) + " }";
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20) out += hex_escape("\\u%04x", byte);
        else out += c;
    }
  }
  out += '"';
  return out;
}

std::string device_info_json(const DeviceInfo& info) {
  return "{\"sku_type\":" + json_string(enum_name(info.sku_type)) +
         ",\"serial_number\":" + json_string(info.serial_number) +
         ",\"firmware_version\":" + json_string(info.firmware_version) + "}";
}

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = std::min(sequence_length(lead), text.size() - i);
    if (len == 1) {
      switch (lead) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (lead < 0x20 || lead >= 0x7F) out += hex_escape("\\u{%x}", lead);
          else out += static_cast<char>(lead);
      }
    } else if (len == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F: control characters of the Latin-1 range, which register texts can hold.
      out += hex_escape("\\u{%x}", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace vexa::orvik
