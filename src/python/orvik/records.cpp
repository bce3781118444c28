// Record classes: read-only fields, a constructor taking every field, and the text form as
// `description` (and `desc()` where the class has it).
#include "python/orvik/records.hpp"

#include <array>
#include <string>

#include "python/args.hpp"
#include "python/enum_class.hpp"
#include "python/errors.hpp"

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

}  // namespace vexa::py
