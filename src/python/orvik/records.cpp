// Record classes: read-only fields, a constructor taking every field in declaration order, and the
// text form as `description` (and `desc()` where the class has it).
#include "python/orvik/records.hpp"

#include <cstdint>
#include <string>

#include "python/rows.hpp"

namespace vexa::py {

namespace {

using namespace orvik;

// The spec every record starts from; the getters are followed by `description`.
template <class R, class... Getters>
ClassSpec record_spec(Constructor constructor, Getters... getters) {
  // R is the Rows alias, not the record: its spec() is the starting point, and its value_type
  // names the record whose text form is added below.
  ClassSpec spec = R::spec();
  spec.constructor = constructor;
  // Assigning replaces the whole getter list, so `description` has to be appended afterwards or it
  // would be lost. For TurboConfig the list ends up as interval, duration, description.
  spec.getsets = {getters...};
  spec.getsets.push_back(R::template attribute<"description", &description_of<typename R::value_type>>());
  return spec;
}

// ---- DeviceInfo --------------------------------------------------------------------------------

using Info = Rows<"DeviceInfo", &class_of<DeviceInfo>>;

// Constructor rows reach the struct by position alone: from_fields brace-initialises DeviceInfo
// with the converted arguments in the order written here. serial_number and firmware_version are
// both Text rows, so swapping them would still compile and put each string in the other's field.
ClassSpec device_info_spec() {
  ClassSpec spec =
      record_spec<Info>(Info::constructor<from_fields<DeviceInfo>, Enum<"sku_type", SkuType>, Text<"serial_number">,
                                          Text<"firmware_version">>(),
                        Info::attribute<"sku_type", &DeviceInfo::sku_type>("Hand SKU"),
                        Info::attribute<"serial_number", &DeviceInfo::serial_number>("Serial number"),
                        Info::attribute<"firmware_version", &DeviceInfo::firmware_version>("Firmware version"));
  // Set here because record_spec fills in no methods. desc() goes through the same description_of
  // as the `description` attribute, so both give the same text for a record.
  spec.methods = {Info::method<"desc", &description_of<DeviceInfo>>()};
  return spec;
}

// ---- SerialPortCfg -----------------------------------------------------------------------------

using PortCfg = Rows<"SerialPortCfg", &class_of<SerialPortCfg>>;

// Adjacent literals join into one string, so every line break must be written as \n. The Modbus
// entry spans two literals with no \n between them and therefore reads as a single line.
constexpr const char* kSlaveIdDoc =
    "Slave ID for the protocol\n"
    "- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast address\n"
    "- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address (broadcast is only for control "
    "commands)";

// This class has no desc(), so the spec is returned just as record_spec built it and the text form
// is reached through `description`. The help text above goes on the slave_id getter, not on the
// constructor argument.
ClassSpec serial_port_cfg_spec() {
  return record_spec<PortCfg>(
      PortCfg::constructor<from_fields<SerialPortCfg>, Int<"slave_id", std::uint8_t>, Enum<"baudrate", Baudrate>>(),
      PortCfg::attribute<"slave_id", &SerialPortCfg::slave_id>(kSlaveIdDoc),
      PortCfg::attribute<"baudrate", &SerialPortCfg::baudrate>("Baud rate for the serial communication"));
}

// ---- LedInfo -----------------------------------------------------------------------------------

using Led = Rows<"LedInfo", &class_of<LedInfo>>;

// Each argument is converted against its own enum type before from_fields joins the two. The
// getters are given no help text, and there is no desc().
ClassSpec led_info_spec() {
  return record_spec<Led>(Led::constructor<from_fields<LedInfo>, Enum<"color", LedColor>, Enum<"mode", LedMode>>(),
                          Led::attribute<"color", &LedInfo::color>(), Led::attribute<"mode", &LedInfo::mode>());
}

// ---- ButtonPressEvent --------------------------------------------------------------------------

using Button = Rows<"ButtonPressEvent", &class_of<ButtonPressEvent>>;

// timestamp and button_id are both signed 32-bit, so the compiler cannot notice their constructor
// rows being exchanged. The getters are bound by member pointer and would then expose the mix-up:
// an event built with 5 and 2 as its first two arguments would read back timestamp 2 and button_id
// 5.
ClassSpec button_press_event_spec() {
  return record_spec<Button>(Button::constructor<from_fields<ButtonPressEvent>, Int<"timestamp", std::int32_t>,
                                                 Int<"button_id", std::int32_t>, Enum<"press_state", PressState>>(),
                             Button::attribute<"timestamp", &ButtonPressEvent::timestamp>(),
                             Button::attribute<"button_id", &ButtonPressEvent::button_id>(),
                             Button::attribute<"press_state", &ButtonPressEvent::press_state>());
}

// ---- TurboConfig -------------------------------------------------------------------------------

using Turbo = Rows<"TurboConfig", &class_of<TurboConfig>>;

// Both fields travel as unsigned 16-bit values, so 65535 is the most either argument can carry.
// They also share one type, which leaves the row order as the only thing telling interval from
// duration.
ClassSpec turbo_config_spec() {
  return record_spec<Turbo>(
      Turbo::constructor<from_fields<TurboConfig>, Int<"interval", std::uint16_t>, Int<"duration", std::uint16_t>>(),
      Turbo::attribute<"interval", &TurboConfig::interval>(), Turbo::attribute<"duration", &TurboConfig::duration>());
}

// ---- TouchSensorStatus -------------------------------------------------------------------------

using TouchStatusRows = Rows<"TouchSensorStatus", &class_of<TouchSensorStatus>>;

// The constructor takes thirteen arguments, while the class shows sixteen attributes: those
// thirteen fields, is_normal, is_abnormal and the appended `description`. The last three are
// read-only results and cannot be passed in. Nine U16 rows stand in a run, then three U32 rows,
// then the U16 status; within a run a misplaced row compiles, so a new field must go at the same
// position here as in the struct.
ClassSpec touch_sensor_status_spec() {
  using S = TouchSensorStatus;
  using U16 = std::uint16_t;
  using U32 = std::uint32_t;
  ClassSpec spec = record_spec<TouchStatusRows>(
      TouchStatusRows::constructor<
          from_fields<S>, Int<"normal_force1", U16>, Int<"normal_force2", U16>, Int<"normal_force3", U16>,
          Int<"tangential_force1", U16>, Int<"tangential_force2", U16>, Int<"tangential_force3", U16>,
          Int<"tangential_direction1", U16>, Int<"tangential_direction2", U16>, Int<"tangential_direction3", U16>,
          Int<"self_proximity1", U32>, Int<"self_proximity2", U32>, Int<"mutual_proximity", U32>, Int<"status", U16>>(),
      TouchStatusRows::attribute<"normal_force1", &S::normal_force1>(),
      TouchStatusRows::attribute<"normal_force2", &S::normal_force2>(),
      TouchStatusRows::attribute<"normal_force3", &S::normal_force3>(),
      TouchStatusRows::attribute<"tangential_force1", &S::tangential_force1>(),
      TouchStatusRows::attribute<"tangential_force2", &S::tangential_force2>(),
      TouchStatusRows::attribute<"tangential_force3", &S::tangential_force3>(),
      TouchStatusRows::attribute<"tangential_direction1", &S::tangential_direction1>(),
      TouchStatusRows::attribute<"tangential_direction2", &S::tangential_direction2>(),
      TouchStatusRows::attribute<"tangential_direction3", &S::tangential_direction3>(),
      TouchStatusRows::attribute<"self_proximity1", &S::self_proximity1>(),
      TouchStatusRows::attribute<"self_proximity2", &S::self_proximity2>(),
      TouchStatusRows::attribute<"mutual_proximity", &S::mutual_proximity>(),
      TouchStatusRows::attribute<"status", &S::status>(), TouchStatusRows::attribute<"is_normal", &S::is_normal>(),
      TouchStatusRows::attribute<"is_abnormal", &S::is_abnormal>());
  spec.methods = {TouchStatusRows::method<"desc", &description_of<S>>()};
  return spec;
}

// ---- TouchRawData ------------------------------------------------------------------------------

using Raw = Rows<"TouchRawData", &class_of<TouchRawData>>;

// One list per finger, thumb to pinky, all with the same 32-bit unsigned element type. Only the
// order of the five constructor rows ties a list to its finger, so it has to follow the struct.
// The rows fix the element type but state no length.
ClassSpec touch_raw_data_spec() {
  using R = TouchRawData;
  using Values = std::uint32_t;
  ClassSpec spec = record_spec<Raw>(
      Raw::constructor<from_fields<R>, IntList<"thumb", Values>, IntList<"index", Values>, IntList<"middle", Values>,
                       IntList<"ring", Values>, IntList<"pinky", Values>>(),
      Raw::attribute<"thumb", &R::thumb>(), Raw::attribute<"index", &R::index>(),
      Raw::attribute<"middle", &R::middle>(), Raw::attribute<"ring", &R::ring>(), Raw::attribute<"pinky", &R::pinky>());
  spec.methods = {Raw::method<"desc", &description_of<R>>()};
  return spec;
}

// ---- ActionSequenceItem ------------------------------------------------------------------------

using Item = Rows<"ActionSequenceItem", &class_of<ActionSequenceItem>>;

// Element types differ by list: positions are unsigned 16-bit, while speeds and strengths are
// signed and so can be negative. Those two share a type, so exchanging their constructor rows
// would go unnoticed by the compiler. index is 8-bit, which limits it to 0 to 255.
ClassSpec action_sequence_item_spec() {
  using I = ActionSequenceItem;
  ClassSpec spec =
      record_spec<Item>(Item::constructor<from_fields<I>, Int<"index", std::uint8_t>, Int<"duration", std::uint16_t>,
                                          IntList<"positions", std::uint16_t>, IntList<"speeds", std::int16_t>,
                                          IntList<"strengths", std::int16_t>>(),
                        Item::attribute<"index", &I::index>(), Item::attribute<"duration", &I::duration>(),
                        Item::attribute<"positions", &I::positions>(), Item::attribute<"speeds", &I::speeds>(),
                        Item::attribute<"strengths", &I::strengths>());
  spec.methods = {Item::method<"desc", &description_of<I>>()};
  return spec;
}

// ---- ActionSequence ----------------------------------------------------------------------------

using Sequence = Rows<"ActionSequence", &class_of<ActionSequence>>;

// Rows are copied in: the record never shares them with the items it was built from.
std::vector<ActionSequenceItem> to_items(PyObject* obj) { return to_list(obj, &copy_of<ActionSequenceItem>); }

// The `data` argument is converted by to_items, which turns the whole Python list into a vector of
// rows before from_fields runs. A later change to an item object that was passed in therefore does
// not reach the sequence.
ClassSpec action_sequence_spec() {
  // Every read of `data` makes new item objects holding copies of the rows.
  return record_spec<Sequence>(
      Sequence::constructor<from_fields<ActionSequence>, Enum<"action_id", ActionSequenceId>, Arg<"data", &to_items>>(),
      Sequence::attribute<"action_id", &ActionSequence::action_id>(),
      Sequence::attribute<"data", &ActionSequence::data>());
}

}  // namespace

// Each class object is made under the interpreter lock and never destroyed.
template <>
Class<DeviceInfo>& class_of<DeviceInfo>() {
  // A function-local static is initialised on the first call, and later calls return the same
  // object. It is held by pointer and never deleted, so no destructor runs for it at process exit,
  // when the interpreter may already be gone. The spec function is passed by address, not called
  // here.
  static auto* cls = new Class<DeviceInfo>(&device_info_spec);
  return *cls;
}
// The aliases above take the address of these specialisations before their definitions appear.
// That works because records.hpp declares each one first; a new record needs its declaration there
// as well as a definition like this.
template <>
Class<SerialPortCfg>& class_of<SerialPortCfg>() {
  static auto* cls = new Class<SerialPortCfg>(&serial_port_cfg_spec);
  return *cls;
}
template <>
Class<LedInfo>& class_of<LedInfo>() {
  static auto* cls = new Class<LedInfo>(&led_info_spec);
  return *cls;
}
template <>
Class<ButtonPressEvent>& class_of<ButtonPressEvent>() {
  static auto* cls = new Class<ButtonPressEvent>(&button_press_event_spec);
  return *cls;
}
template <>
Class<TurboConfig>& class_of<TurboConfig>() {
  static auto* cls = new Class<TurboConfig>(&turbo_config_spec);
  return *cls;
}
template <>
Class<TouchSensorStatus>& class_of<TouchSensorStatus>() {
  static auto* cls = new Class<TouchSensorStatus>(&touch_sensor_status_spec);
  return *cls;
}
template <>
Class<TouchRawData>& class_of<TouchRawData>() {
  static auto* cls = new Class<TouchRawData>(&touch_raw_data_spec);
  return *cls;
}
template <>
Class<ActionSequenceItem>& class_of<ActionSequenceItem>() {
  static auto* cls = new Class<ActionSequenceItem>(&action_sequence_item_spec);
  return *cls;
}
// The pointer is never reassigned, so the returned reference stays valid for the rest of the
// process and callers may keep it.
template <>
Class<ActionSequence>& class_of<ActionSequence>() {
  static auto* cls = new Class<ActionSequence>(&action_sequence_spec);
  return *cls;
}

}  // namespace vexa::py
