#include "orvik/records.hpp"

#include <cstdio>
#include <initializer_list>
#include <utility>

#include "utils/enum_table.hpp"
#include "utils/list_text.hpp"

namespace vexa::orvik {

namespace {

// Makes an owned string of the enum's table name, so the callers can join it with +.
std::string name(auto value) { return std::string(enum_name(value)); }

std::string hex_escape(const char* format, unsigned code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, code);
  return buf;
}

// Length of the UTF-8 sequence that starts with `lead`, 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  // Leads of 0xF8 and above fail the four-byte test and arrive here too; they count as stray
  // bytes.
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  // 0xC3 gives 2, while a continuation byte such as 0x85 falls through to 1.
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
  return "TurboConfig { interval: " + std::to_string(turbo.interval) + ", duration: " + std::to_string(turbo.duration) +
         " }";
}

// ---- multi-line forms ------------------------------------------------------------------------

namespace {

constexpr std::string_view kLine = "\n          \t ";
constexpr std::string_view kClose = "\n      }";

// Joins the values under one stem with numbers counted from 1: stem "self_proximity" with {7, 0}
// gives "self_proximity1: 7, self_proximity2: 0". The 64-bit element type lets 16-bit and 32-bit
// fields share the helper without narrowing.
std::string numbered(std::string_view stem, std::initializer_list<std::uint64_t> values) {
  std::string out;
  unsigned n = 1;
  for (auto v : values) {
    if (n > 1) out += ", ";
    out += std::string(stem) + std::to_string(n++) + ": " + std::to_string(v);
  }
  return out;
}

}  // namespace

std::string description(const TouchSensorStatus& s) {
  std::string out = "TouchSensorStatus {";
  out += std::string(kLine) + numbered("normal_force", {s.normal_force1, s.normal_force2, s.normal_force3}) + ",";
  out += std::string(kLine) +
         numbered("tangential_force", {s.tangential_force1, s.tangential_force2, s.tangential_force3}) + ",";
  out += std::string(kLine) +
         numbered("tangential_direction", {s.tangential_direction1, s.tangential_direction2, s.tangential_direction3}) +
         ",";
  // Both proximity kinds share one line, so mutual_proximity is joined by hand instead of opening
  // a line of its own.
  out += std::string(kLine) + numbered("self_proximity", {s.self_proximity1, s.self_proximity2}) +
         ", mutual_proximity: " + std::to_string(s.mutual_proximity) + ",";
  out += std::string(kLine) + "status: " + std::to_string(s.status);
  return out + std::string(kClose);
}

std::string description(const TouchRawData& raw) {
  std::string out = "TouchRawData {";
  // Pointers avoid copying the channel lists; they stay valid because `raw` outlives the loop. The
  // array order is the printed order.
  const std::pair<const char*, const std::vector<std::uint32_t>*> fields[] = {{"thumb", &raw.thumb},
                                                                              {"index", &raw.index},
                                                                              {"middle", &raw.middle},
                                                                              {"ring", &raw.ring},
                                                                              {"pinky", &raw.pinky}};
  for (const auto& [field_name, values] : fields) {
    // Every finger's line ends in a comma, the pinky's included.
    out += std::string(kLine) + field_name + ": " + utils::list_text(*values) + ",";
  }
  return out + std::string(kClose);
}

std::string description(const ActionSequenceItem& item) {
  std::string out = "ActionSequenceItem {";
  out += std::string(kLine) + "index: " + std::to_string(item.index) + ",";
  out += std::string(kLine) + "duration: " + std::to_string(item.duration) + ",";
  out += std::string(kLine) + "positions: " + utils::list_text(item.positions) + ",";
  out += std::string(kLine) + "speeds: " + utils::list_text(item.speeds) + ",";
  // The last field takes no comma here, unlike in the raw touch and motor forms.
  out += std::string(kLine) + "strengths: " + utils::list_text(item.strengths);
  return out + std::string(kClose);
}

std::string description(const ActionSequence& sequence) {
  std::string out = "ActionSequence {";
  out += std::string(kLine) + "action_id: " + name(sequence.action_id) + ",";
  // The lambda selects the row overload, since the bare name `description` is overloaded and could
  // not be deduced as an argument. Rows keep their own line breaks and indentation, so a nested
  // row is not indented further than the sequence's fields.
  out += std::string(kLine) +
         "data: " + utils::list_text(sequence.data, [](const ActionSequenceItem& item) { return description(item); });
  return out + std::string(kClose);
}

namespace {

// The thumb's two joints close at a smaller reading than the four long fingers; the pinky
// stops a little short of them.
constexpr std::uint8_t kClosedThreshold[6] = {55, 55, 99, 99, 99, 95};

std::string state_list_text(const std::vector<MotorState>& states) {
  return utils::list_text(states, [](MotorState state) { return name(state); });
}

}  // namespace

bool MotorStatusData::is_idle() const {
  // The sizes are tested first because the loops below would pass on empty lists; a record without
  // readings is therefore not idle.
  if (currents.size() != 6 || states.size() != 6) return false;
  for (auto c : currents) {
    if (c != 0) return false;
  }
  for (auto s : states) {
    if (s != MotorState::Idle) return false;
  }
  return true;
}

bool MotorStatusData::is_opened() const {
  // Only positions that exist are tested, so a shorter list is judged on what it has and an empty
  // one counts as opened. Entries past the sixth are ignored.
  for (std::size_t i = 0; i < positions.size() && i < 6; ++i) {
    if (positions[i] != 0) return false;
  }
  return true;
}

bool MotorStatusData::is_closed() const {
  for (std::size_t i = 0; i < positions.size() && i < 6; ++i) {
    // Reaching the threshold is enough: {55, 55, 99, 99, 99, 95} is closed, while 54 in the first
    // place is not. The bound of 6 in the loop keeps this index inside the threshold table. An
    // empty list passes here as it does in is_opened, so both can be true at once.
    if (positions[i] < kClosedThreshold[i]) return false;
  }
  return true;
}

std::string description(const MotorStatusData& status) {
  std::string out = "MotorStatusData {";
  out += std::string(kLine) + "positions: " + utils::list_text(status.positions) + ",";
  out += std::string(kLine) + "speeds: " + utils::list_text(status.speeds) + ",";
  out += std::string(kLine) + "currents: " + utils::list_text(status.currents) + ",";
  out += std::string(kLine) + "states: " + state_list_text(status.states) + ",";
  return out + std::string(kClose);
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test; the
    // unsigned copy lets UTF-8 bytes through unchanged.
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
        if (byte < 0x20)
          out += hex_escape("\\u%04x", byte);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

std::string device_info_json(const DeviceInfo& info) {
  // The enum name is quoted through json_string like the two texts, so no field needs its own
  // quoting rule.
  return "{\"sku_type\":" + json_string(enum_name(info.sku_type)) +
         ",\"serial_number\":" + json_string(info.serial_number) +
         ",\"firmware_version\":" + json_string(info.firmware_version) + "}";
}

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  // The index moves on by whole sequences at the end of the body, which keeps multi-byte
  // characters together and unescaped.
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
          // Single bytes outside printable ASCII are escaped, which covers DEL (0x7F) and stray
          // bytes from 0x80 up.
          if (lead < 0x20 || lead >= 0x7F)
            out += hex_escape("\\u{%x}", lead);
          else
            out += static_cast<char>(lead);
      }
    } else if (len == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F: control characters of the Latin-1 range, which register texts can hold.
      out += hex_escape("\\u{%x}", static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, len));
    }
    // The length is at least 1, since the loop runs only while bytes remain, so the walk always
    // advances.
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace vexa::orvik
