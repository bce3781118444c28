/*
 * Holds the table of the classes shown to Python and the steps that fill a module with its enum
 * classes and the root module with its other classes and functions. The table is constant data and
 * adds nothing by itself: the add and register functions walk the enum registry or name their
 * classes directly. Their order of calls must therefore follow the order of the rows, enum classes
 * before the others and functions last. Lookups return pointers into the table, which lives as
 * long as the process.
 */
#include "python/registry.hpp"

#include "python/callback.hpp"
#include "python/enum_class.hpp"
#include "python/module.hpp"
#include "python/py_message_stream.hpp"
#include "python/py_msg_parser.hpp"
#include "python/py_serial.hpp"
#include "utils/enum_registry.hpp"

namespace vexa::py {

namespace {

constexpr std::string_view kRoot = "vexa_device_sdk";
constexpr std::string_view kBle = "ble";
constexpr std::string_view kTutel = "tutel";
constexpr std::string_view kOrvik = "orvik";
constexpr std::string_view kNoModule = "";

// Signatures are written in the form render_parameters gives a constructor row: the parameters
// "addr" and "port" of PyTcpClient give "(addr, port)". A renamed, added or reordered constructor
// parameter therefore has to change here as well as in its row.
constexpr RegisteredClass kClasses[] = {
    {"LogLevel", kRoot, nullptr},
    {"MsgType", kRoot, "(value)"},
    {"NoiseTypes", kRoot, "(value)"},
    {"DownsamplingOperations", kRoot, "(value)"},
    {"MessageParser", kRoot, "(device_id, msg_type)"},
    {"MessageStream", kRoot, nullptr},
    {"PyTcpClient", kRoot, "(addr, port)"},
    {"PyTcpStream", kRoot, nullptr},
    {"PySerialStream", kRoot, "(port_name, baudrate)"},
    {"LowPassFilter", kRoot, nullptr},
    {"HighPassFilter", kRoot, nullptr},
    {"BandPassFilter", kRoot, nullptr},
    {"BandStopFilter", kRoot, nullptr},
    {"CentralAdapterState", kBle, "(value)"},
    {"ConnectionState", kBle, "(value)"},
    {"SamplingRate", kTutel, "(value)"},
    {"AfeSampleRate", kTutel, "(value)"},
    {"TutelImuSampleRate", kTutel, "(value)"},
    {"MagSampleRate", kTutel, "(value)"},
    {"CtrlBoxPort", kTutel, "(value)"},
    {"PyTutelDevice", kTutel, "(port_name, baudrate)"},
    {"OrvikFirmwareType", kOrvik, "(value)"},
    {"Baudrate", kOrvik, "(value)"},
    {"BaudrateCAN", kOrvik, "(value)"},
    {"OrvikError", kOrvik, "(value)"},
    {"SkuType", kOrvik, "(value)"},
    {"FingerId", kOrvik, "(value)"},
    {"FingerUnitMode", kOrvik, "(value)"},
    {"MotorState", kOrvik, "(value)"},
    {"LedMode", kOrvik, "(value)"},
    {"LedColor", kOrvik, "(value)"},
    {"ForceLevel", kOrvik, "(value)"},
    {"PressState", kOrvik, "(value)"},
    {"ActionSequenceId", kOrvik, "(value)"},
    {"ActionCmd", kOrvik, "(value)"},
    {"ActionStatus", kOrvik, "(value)"},
    {"DfuState", kOrvik, "(value)"},
    {"RegisterAddressV1", kOrvik, nullptr},
    {"RegisterAddressV2", kOrvik, nullptr},
    {"PyModbusClient", kOrvik, "(port_name, baudrate, slave_id)"},
    {"SerialPortCfg", kOrvik, "(slave_id, baudrate)"},
    {"DeviceInfo", kOrvik, "(sku_type, serial_number, firmware_version)"},
    {"MotorStatusData", kOrvik, "(positions, speeds, currents, states)"},
    {"TouchSensorStatus", kOrvik, "(normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, tangential_force3, tangential_direction1, tangential_direction2, tangential_direction3, self_proximity1, self_proximity2, mutual_proximity, status)"},
    {"TouchRawData", kOrvik, "(thumb, index, middle, ring, pinky)"},
    {"LedInfo", kOrvik, "(color, mode)"},
    {"ButtonPressEvent", kOrvik, "(timestamp, button_id, press_state)"},
    {"ActionSequenceItem", kOrvik, "(index, duration, positions, speeds, strengths)"},
    {"ActionSequence", kOrvik, "(action_id, data)"},
    {"TurboConfig", kOrvik, "(interval, duration)"},
    {"BLEDeviceInfo", kNoModule, nullptr},
    {"ScanResult", kNoModule, nullptr},
};

}  // namespace

std::span<const RegisteredClass> class_registry() { return kClasses; }

// Searches by name alone, whatever the module, so a name has to be unique across the whole table:
// of two rows with the same name only the first would ever be found.
const RegisteredClass* find_registered_class(std::string_view name) {
  for (const RegisteredClass& c : kClasses) {
    // Whole names are compared, so "DeviceInfo" passes over "BLEDeviceInfo" and finds its own row.
    if (c.name == name) return &c;
  }
  return nullptr;
}

void add_enum_classes(PyObject* module, std::string_view module_name) {
  // The order comes from the enum registry, not from kClasses, so the two must list a module's
  // enums alike. A module name that no entry carries adds nothing and reports nothing.
  for (const utils::EnumClassEntry& entry : utils::all_enum_classes()) {
    if (entry.module == module_name) add_class(module, enum_class(*entry.table));
  }
}

void register_root_content(PyObject* root) {
  // These calls keep the relative order of their rows in kClasses; a new root class goes at the
  // place its row has there.
  add_class(root, message_parser_class());
  add_class(root, message_stream_class());
  add_class(root, serial_stream_class());
}

void register_root_functions(PyObject* root) {
  add_serial_functions(root);
  add_callback_setters(root);
}

}  // namespace vexa::py
