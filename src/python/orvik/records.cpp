// Record classes: read-only fields, a constructor taking every field, and the text form as
// `description` (and `desc()` where the class has it).
#include "python/orvik/records.hpp"

#include <array>
#include <string>

#include "python/args.hpp"
#include "python/enum_class.hpp"
#include "python/errors.hpp"
#include "python/orvik/values.hpp"

namespace vexa::py {

namespace {

using orvik::ButtonPressEvent;
using orvik::DeviceInfo;
using orvik::LedInfo;
using orvik::SerialPortCfg;
using orvik::TurboConfig;

// A field getter: reads `self` under a shared borrow and converts anew on every read.
template <class T, auto Convert>
PyObject* field(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto record = record_class<T>().borrow_shared(self);
    return Convert(*record);
  });
}

template <class T>
PyObject* description_getter(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto record = record_class<T>().borrow_shared(self);
    return str(orvik::description(*record)).release();
  });
}

template <class T>
PyObject* desc_method(PyObject* self, PyObject*) {
  return description_getter<T>(self, nullptr);
}

PyObject* text(const std::string& s) { return str(s).release(); }

template <class T>
PyObject* integer(T v) {
  return PyLong_FromLong(static_cast<long>(v));
}

template <class T>
ClassSpec record_spec(const char* name, const char* signature, newfunc constructor, std::vector<PyGetSetDef> fields) {
  ClassSpec spec;
  spec.name = name;
  spec.text_signature = signature;
  spec.basicsize = Class<T>::basicsize();
  spec.dealloc = &Class<T>::dealloc;
  spec.slots = {{Py_tp_new, reinterpret_cast<void*>(constructor)}};
  spec.getsets = std::move(fields);
  spec.getsets.push_back({"description", &description_getter<T>, nullptr, nullptr, nullptr});
  return spec;
}

// ---- DeviceInfo --------------------------------------------------------------------------------

PyObject* device_info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 3> params{{{"sku_type"}, {"serial_number"}, {"firmware_version"}}};
    auto [sku, sn, fw] = parse("DeviceInfo.__new__()", params, args, kwargs);
    DeviceInfo info;
    info.sku_type = extract_enum<orvik::SkuType>(sku, "sku_type");
    info.serial_number = arg(sn, "serial_number", to_text);
    info.firmware_version = arg(fw, "firmware_version", to_text);
    return record_class<DeviceInfo>().make(std::move(info), type);
  });
}

ClassSpec device_info_spec() {
  ClassSpec spec = record_spec<DeviceInfo>(
      "DeviceInfo", "(sku_type, serial_number, firmware_version)", &device_info_new,
      {
          {"sku_type", &field<DeviceInfo, [](const DeviceInfo& r) { return make_enum(r.sku_type); }>, nullptr,
           "Hand SKU", nullptr},
          {"serial_number", &field<DeviceInfo, [](const DeviceInfo& r) { return text(r.serial_number); }>, nullptr,
           "Serial number", nullptr},
          {"firmware_version", &field<DeviceInfo, [](const DeviceInfo& r) { return text(r.firmware_version); }>,
           nullptr, "Firmware version", nullptr},
      });
  spec.methods.push_back({"desc", &desc_method<DeviceInfo>, METH_NOARGS, "desc($self)\n--\n\n"});
  return spec;
}

// ---- SerialPortCfg -----------------------------------------------------------------------------

PyObject* serial_port_cfg_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 2> params{{{"slave_id"}, {"baudrate"}}};
    auto [id, baud] = parse("SerialPortCfg.__new__()", params, args, kwargs);
    SerialPortCfg cfg;
    cfg.slave_id = arg(id, "slave_id", to_int<std::uint8_t>);
    cfg.baudrate = extract_enum<orvik::Baudrate>(baud, "baudrate");
    return record_class<SerialPortCfg>().make(cfg, type);
  });
}

constexpr const char* kSlaveIdDoc =
    "Slave ID for the protocol\n"
    "- For Protobuf protocol: range 10~254, default is 10, 254 is the broadcast address\n"
    "- For Modbus protocol: range 0~254, default is 1, 0 is the broadcast address (broadcast is only for control "
    "commands)";

ClassSpec serial_port_cfg_spec() {
  return record_spec<SerialPortCfg>(
      "SerialPortCfg", "(slave_id, baudrate)", &serial_port_cfg_new,
      {
          {"slave_id", &field<SerialPortCfg, [](const SerialPortCfg& r) { return integer(r.slave_id); }>, nullptr,
           kSlaveIdDoc, nullptr},
          {"baudrate", &field<SerialPortCfg, [](const SerialPortCfg& r) { return make_enum(r.baudrate); }>, nullptr,
           "Baud rate for the serial communication", nullptr},
      });
}

// ---- LedInfo -----------------------------------------------------------------------------------

PyObject* led_info_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 2> params{{{"color"}, {"mode"}}};
    auto [color, mode] = parse("LedInfo.__new__()", params, args, kwargs);
    LedInfo led;
    led.color = extract_enum<orvik::LedColor>(color, "color");
    led.mode = extract_enum<orvik::LedMode>(mode, "mode");
    return record_class<LedInfo>().make(led, type);
  });
}

ClassSpec led_info_spec() {
  return record_spec<LedInfo>(
      "LedInfo", "(color, mode)", &led_info_new,
      {
          {"color", &field<LedInfo, [](const LedInfo& r) { return make_enum(r.color); }>, nullptr, nullptr, nullptr},
          {"mode", &field<LedInfo, [](const LedInfo& r) { return make_enum(r.mode); }>, nullptr, nullptr, nullptr},
      });
}

// ---- ButtonPressEvent --------------------------------------------------------------------------

PyObject* button_press_event_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 3> params{{{"timestamp"}, {"button_id"}, {"press_state"}}};
    auto [ts, button, state] = parse("ButtonPressEvent.__new__()", params, args, kwargs);
    ButtonPressEvent event;
    event.timestamp = arg(ts, "timestamp", to_int<std::int32_t>);
    event.button_id = arg(button, "button_id", to_int<std::int32_t>);
    event.press_state = extract_enum<orvik::PressState>(state, "press_state");
    return record_class<ButtonPressEvent>().make(event, type);
  });
}

ClassSpec button_press_event_spec() {
  return record_spec<ButtonPressEvent>(
      "ButtonPressEvent", "(timestamp, button_id, press_state)", &button_press_event_new,
      {
          {"timestamp", &field<ButtonPressEvent, [](const ButtonPressEvent& r) { return integer(r.timestamp); }>,
           nullptr, nullptr, nullptr},
          {"button_id", &field<ButtonPressEvent, [](const ButtonPressEvent& r) { return integer(r.button_id); }>,
           nullptr, nullptr, nullptr},
          {"press_state",
           &field<ButtonPressEvent, [](const ButtonPressEvent& r) { return make_enum(r.press_state); }>, nullptr,
           nullptr, nullptr},
      });
}

// ---- TurboConfig -------------------------------------------------------------------------------

PyObject* turbo_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 2> params{{{"interval"}, {"duration"}}};
    auto [interval, duration] = parse("TurboConfig.__new__()", params, args, kwargs);
    TurboConfig turbo;
    turbo.interval = arg(interval, "interval", to_int<std::uint16_t>);
    turbo.duration = arg(duration, "duration", to_int<std::uint16_t>);
    return record_class<TurboConfig>().make(turbo, type);
  });
}

ClassSpec turbo_config_spec() {
  return record_spec<TurboConfig>(
      "TurboConfig", "(interval, duration)", &turbo_config_new,
      {
          {"interval", &field<TurboConfig, [](const TurboConfig& r) { return integer(r.interval); }>, nullptr,
           nullptr, nullptr},
          {"duration", &field<TurboConfig, [](const TurboConfig& r) { return integer(r.duration); }>, nullptr,
           nullptr, nullptr},
      });
}

// ---- TouchSensorStatus -------------------------------------------------------------------------

using orvik::ActionSequence;
using orvik::ActionSequenceItem;
using orvik::TouchRawData;
using orvik::TouchSensorStatus;

template <class T>
PyObject* int_list(const std::vector<T>& values) {
  return to_python(values);
}

PyObject* touch_sensor_status_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 13> params{
        {{"normal_force1"}, {"normal_force2"}, {"normal_force3"}, {"tangential_force1"}, {"tangential_force2"},
         {"tangential_force3"}, {"tangential_direction1"}, {"tangential_direction2"}, {"tangential_direction3"},
         {"self_proximity1"}, {"self_proximity2"}, {"mutual_proximity"}, {"status"}}};
    auto o = parse("TouchSensorStatus.__new__()", params, args, kwargs);
    auto u16 = [&](std::size_t i) { return arg(o[i], params[i].name, to_int<std::uint16_t>); };
    auto u32 = [&](std::size_t i) { return arg(o[i], params[i].name, to_int<std::uint32_t>); };
    TouchSensorStatus s;
    s.normal_force1 = u16(0);
    s.normal_force2 = u16(1);
    s.normal_force3 = u16(2);
    s.tangential_force1 = u16(3);
    s.tangential_force2 = u16(4);
    s.tangential_force3 = u16(5);
    s.tangential_direction1 = u16(6);
    s.tangential_direction2 = u16(7);
    s.tangential_direction3 = u16(8);
    s.self_proximity1 = u32(9);
    s.self_proximity2 = u32(10);
    s.mutual_proximity = u32(11);
    s.status = u16(12);
    return record_class<TouchSensorStatus>().make(s, type);
  });
}

template <auto Member>
PyObject* status_field(PyObject* self, void* closure) {
  return field<TouchSensorStatus, [](const TouchSensorStatus& r) { return to_python(r.*Member); }>(self, closure);
}

ClassSpec touch_sensor_status_spec() {
  using S = TouchSensorStatus;
  ClassSpec spec = record_spec<S>(
      "TouchSensorStatus",
      "(normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, tangential_force3, "
      "tangential_direction1, tangential_direction2, tangential_direction3, self_proximity1, self_proximity2, "
      "mutual_proximity, status)",
      &touch_sensor_status_new,
      {
          {"normal_force1", &status_field<&S::normal_force1>, nullptr, nullptr, nullptr},
          {"normal_force2", &status_field<&S::normal_force2>, nullptr, nullptr, nullptr},
          {"normal_force3", &status_field<&S::normal_force3>, nullptr, nullptr, nullptr},
          {"tangential_force1", &status_field<&S::tangential_force1>, nullptr, nullptr, nullptr},
          {"tangential_force2", &status_field<&S::tangential_force2>, nullptr, nullptr, nullptr},
          {"tangential_force3", &status_field<&S::tangential_force3>, nullptr, nullptr, nullptr},
          {"tangential_direction1", &status_field<&S::tangential_direction1>, nullptr, nullptr, nullptr},
          {"tangential_direction2", &status_field<&S::tangential_direction2>, nullptr, nullptr, nullptr},
          {"tangential_direction3", &status_field<&S::tangential_direction3>, nullptr, nullptr, nullptr},
          {"self_proximity1", &status_field<&S::self_proximity1>, nullptr, nullptr, nullptr},
          {"self_proximity2", &status_field<&S::self_proximity2>, nullptr, nullptr, nullptr},
          {"mutual_proximity", &status_field<&S::mutual_proximity>, nullptr, nullptr, nullptr},
          {"status", &status_field<&S::status>, nullptr, nullptr, nullptr},
          {"is_normal", &field<S, [](const S& r) { return PyBool_FromLong(r.is_normal()); }>, nullptr, nullptr,
           nullptr},
          {"is_abnormal", &field<S, [](const S& r) { return PyBool_FromLong(r.is_abnormal()); }>, nullptr, nullptr,
           nullptr},
      });
  spec.methods.push_back({"desc", &desc_method<S>, METH_NOARGS, "desc($self)\n--\n\n"});
  return spec;
}

// ---- TouchRawData ------------------------------------------------------------------------------

PyObject* touch_raw_data_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 5> params{{{"thumb"}, {"index"}, {"middle"}, {"ring"}, {"pinky"}}};
    auto o = parse("TouchRawData.__new__()", params, args, kwargs);
    TouchRawData raw;
    raw.thumb = arg(o[0], "thumb", to_int_list<std::uint32_t>);
    raw.index = arg(o[1], "index", to_int_list<std::uint32_t>);
    raw.middle = arg(o[2], "middle", to_int_list<std::uint32_t>);
    raw.ring = arg(o[3], "ring", to_int_list<std::uint32_t>);
    raw.pinky = arg(o[4], "pinky", to_int_list<std::uint32_t>);
    return record_class<TouchRawData>().make(std::move(raw), type);
  });
}

template <auto Member>
PyObject* raw_field(PyObject* self, void* closure) {
  return field<TouchRawData, [](const TouchRawData& r) { return int_list(r.*Member); }>(self, closure);
}

ClassSpec touch_raw_data_spec() {
  using R = TouchRawData;
  ClassSpec spec = record_spec<R>("TouchRawData", "(thumb, index, middle, ring, pinky)", &touch_raw_data_new,
                                  {
                                      {"thumb", &raw_field<&R::thumb>, nullptr, nullptr, nullptr},
                                      {"index", &raw_field<&R::index>, nullptr, nullptr, nullptr},
                                      {"middle", &raw_field<&R::middle>, nullptr, nullptr, nullptr},
                                      {"ring", &raw_field<&R::ring>, nullptr, nullptr, nullptr},
                                      {"pinky", &raw_field<&R::pinky>, nullptr, nullptr, nullptr},
                                  });
  spec.methods.push_back({"desc", &desc_method<R>, METH_NOARGS, "desc($self)\n--\n\n"});
  return spec;
}

// ---- ActionSequenceItem ------------------------------------------------------------------------

PyObject* action_sequence_item_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 5> params{
        {{"index"}, {"duration"}, {"positions"}, {"speeds"}, {"strengths"}}};
    auto o = parse("ActionSequenceItem.__new__()", params, args, kwargs);
    ActionSequenceItem item;
    item.index = arg(o[0], "index", to_int<std::uint8_t>);
    item.duration = arg(o[1], "duration", to_int<std::uint16_t>);
    item.positions = arg(o[2], "positions", to_int_list<std::uint16_t>);
    item.speeds = arg(o[3], "speeds", to_int_list<std::int16_t>);
    item.strengths = arg(o[4], "strengths", to_int_list<std::int16_t>);
    return record_class<ActionSequenceItem>().make(std::move(item), type);
  });
}

ClassSpec action_sequence_item_spec() {
  using I = ActionSequenceItem;
  ClassSpec spec = record_spec<I>(
      "ActionSequenceItem", "(index, duration, positions, speeds, strengths)", &action_sequence_item_new,
      {
          {"index", &field<I, [](const I& r) { return integer(r.index); }>, nullptr, nullptr, nullptr},
          {"duration", &field<I, [](const I& r) { return integer(r.duration); }>, nullptr, nullptr, nullptr},
          {"positions", &field<I, [](const I& r) { return int_list(r.positions); }>, nullptr, nullptr, nullptr},
          {"speeds", &field<I, [](const I& r) { return int_list(r.speeds); }>, nullptr, nullptr, nullptr},
          {"strengths", &field<I, [](const I& r) { return int_list(r.strengths); }>, nullptr, nullptr, nullptr},
      });
  spec.methods.push_back({"desc", &desc_method<I>, METH_NOARGS, "desc($self)\n--\n\n"});
  return spec;
}

// ---- ActionSequence ----------------------------------------------------------------------------

PyObject* action_sequence_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 2> params{{{"action_id"}, {"data"}}};
    auto [id, data] = parse("ActionSequence.__new__()", params, args, kwargs);
    ActionSequence sequence;
    sequence.action_id = extract_enum<orvik::ActionSequenceId>(id, "action_id");
    // Rows are copied in: the record never shares them with the items it was built from.
    sequence.data = arg(data, "data", [](PyObject* o) {
      return to_list(o, [](PyObject* item) { return ActionSequenceItem(*record_class<ActionSequenceItem>().borrow_shared(item)); });
    });
    return record_class<ActionSequence>().make(std::move(sequence), type);
  });
}

ClassSpec action_sequence_spec() {
  using A = ActionSequence;
  // Every read of `data` makes new item objects holding copies of the rows.
  return record_spec<A>("ActionSequence", "(action_id, data)", &action_sequence_new,
                        {
                            {"action_id", &field<A, [](const A& r) { return make_enum(r.action_id); }>, nullptr,
                             nullptr, nullptr},
                            {"data", &field<A, [](const A& r) { return to_python(r.data); }>, nullptr, nullptr,
                             nullptr},
                        });
}

}  // namespace

// Each class object is made under the interpreter lock and never destroyed.
template <>
Class<DeviceInfo>& record_class<DeviceInfo>() {
  static auto* cls = new Class<DeviceInfo>(&device_info_spec);
  return *cls;
}
template <>
Class<SerialPortCfg>& record_class<SerialPortCfg>() {
  static auto* cls = new Class<SerialPortCfg>(&serial_port_cfg_spec);
  return *cls;
}
template <>
Class<LedInfo>& record_class<LedInfo>() {
  static auto* cls = new Class<LedInfo>(&led_info_spec);
  return *cls;
}
template <>
Class<ButtonPressEvent>& record_class<ButtonPressEvent>() {
  static auto* cls = new Class<ButtonPressEvent>(&button_press_event_spec);
  return *cls;
}
template <>
Class<TurboConfig>& record_class<TurboConfig>() {
  static auto* cls = new Class<TurboConfig>(&turbo_config_spec);
  return *cls;
}

template <>
Class<TouchSensorStatus>& record_class<TouchSensorStatus>() {
  static auto* cls = new Class<TouchSensorStatus>(&touch_sensor_status_spec);
  return *cls;
}
template <>
Class<TouchRawData>& record_class<TouchRawData>() {
  static auto* cls = new Class<TouchRawData>(&touch_raw_data_spec);
  return *cls;
}
template <>
Class<ActionSequenceItem>& record_class<ActionSequenceItem>() {
  static auto* cls = new Class<ActionSequenceItem>(&action_sequence_item_spec);
  return *cls;
}
template <>
Class<ActionSequence>& record_class<ActionSequence>() {
  static auto* cls = new Class<ActionSequence>(&action_sequence_spec);
  return *cls;
}

}  // namespace vexa::py
