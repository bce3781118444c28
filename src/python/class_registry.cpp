/*
 * Holds one constant table that ties each Python class name to its module and constructor
 * signature, and answers queries over it. A lookup by name walks the rows from the top, and the
 * enum queries use the same rows but keep those that carry a table pointer. The table never
 * changes at run time, so readers need no lock, and pointers or spans into it hold for the life of
 * the process.
 */
#include "python/class_registry.hpp"

#include "ble/enums.hpp"
#include "orvik/enums.hpp"
#include "orvik/registers.hpp"
#include "proto/enums.hpp"
#include "proto/tutel/enums.hpp"
#include "tutel/processing_enums.hpp"
#include "utils/log_level.hpp"

namespace vexa::py {

namespace {

constexpr std::string_view kRoot = kRootModule;
constexpr std::string_view kBle = kBleModule;
constexpr std::string_view kTutel = kTutelModule;
constexpr std::string_view kOrvik = kOrvikModule;

// A row with two initializers is an enum class: its name and signature are read from the enum
// table during compilation, so that table must itself be constexpr. A row with three is written
// out by hand, and its table pointer stays null, which is what the enum queries test.
constexpr RegisteredClass kClasses[] = {
    {kRoot, utils::kLogLevelTable},
    {kRoot, proto::kMsgTypeTable},
    {kRoot, tutel::kNoiseTypesTable},
    {kRoot, tutel::kDownsamplingOperationsTable},
    {kRoot, "MessageParser", "(device_id, msg_type)"},
    {kRoot, "MessageStream", nullptr},
    {kRoot, "PyTcpClient", "(addr, port)"},
    {kRoot, "PyTcpStream", nullptr},
    {kRoot, "PySerialStream", "(port_name, baudrate)"},
    {kRoot, "LowPassFilter", nullptr},
    {kRoot, "HighPassFilter", nullptr},
    {kRoot, "BandPassFilter", nullptr},
    {kRoot, "BandStopFilter", nullptr},
    {kBle, ble::kCentralAdapterStateTable},
    {kBle, ble::kConnectionStateTable},
    {kTutel, tutel::kSamplingRateTable},
    {kTutel, tutel::kAfeSampleRateTable},
    {kTutel, tutel::kTutelImuSampleRateTable},
    {kTutel, tutel::kMagSampleRateTable},
    {kTutel, tutel::kCtrlBoxPortTable},
    {kTutel, "PyTutelDevice", "(port_name, baudrate)"},
    {kOrvik, orvik::kOrvikFirmwareTypeTable},
    {kOrvik, orvik::kBaudrateTable},
    {kOrvik, orvik::kBaudrateCANTable},
    {kOrvik, orvik::kOrvikErrorTable},
    {kOrvik, orvik::kSkuTypeTable},
    {kOrvik, orvik::kFingerIdTable},
    {kOrvik, orvik::kFingerUnitModeTable},
    {kOrvik, orvik::kMotorStateTable},
    {kOrvik, orvik::kLedModeTable},
    {kOrvik, orvik::kLedColorTable},
    {kOrvik, orvik::kForceLevelTable},
    {kOrvik, orvik::kPressStateTable},
    {kOrvik, orvik::kActionSequenceIdTable},
    {kOrvik, orvik::kActionCmdTable},
    {kOrvik, orvik::kActionStatusTable},
    {kOrvik, orvik::kDfuStateTable},
    {kOrvik, orvik::kRegisterAddressV1Table},
    {kOrvik, orvik::kRegisterAddressV2Table},
    {kOrvik, "PyModbusClient", "(port_name, baudrate, slave_id)"},
    {kOrvik, "SerialPortCfg", "(slave_id, baudrate)"},
    {kOrvik, "DeviceInfo", "(sku_type, serial_number, firmware_version)"},
    {kOrvik, "MotorStatusData", "(positions, speeds, currents, states)"},
    {kOrvik, "TouchSensorStatus",
     "(normal_force1, normal_force2, normal_force3, tangential_force1, tangential_force2, tangential_force3, "
     "tangential_direction1, tangential_direction2, tangential_direction3, self_proximity1, self_proximity2, "
     "mutual_proximity, status)"},
    {kOrvik, "TouchRawData", "(thumb, index, middle, ring, pinky)"},
    {kOrvik, "LedInfo", "(color, mode)"},
    {kOrvik, "ButtonPressEvent", "(timestamp, button_id, press_state)"},
    {kOrvik, "ActionSequenceItem", "(index, duration, positions, speeds, strengths)"},
    {kOrvik, "ActionSequence", "(action_id, data)"},
    {kOrvik, "TurboConfig", "(interval, duration)"},
    {kNoModule, "BLEDeviceInfo", nullptr},
    {kNoModule, "ScanResult", nullptr},
};

}  // namespace

std::span<const RegisteredClass> class_registry() { return kClasses; }

// Compares the whole name, case included, and stops at the first match. The module plays no part,
// so a name must be unique across all modules: a second row with the same name could never be
// found.
const RegisteredClass* find_registered_class(std::string_view name) {
  for (const RegisteredClass& c : kClasses) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The rows are copied, but their string views and table pointers still refer to constant data and
// so outlast the returned vector.
std::vector<EnumClassEntry> all_enum_classes() {
  std::vector<EnumClassEntry> out;
  for (const RegisteredClass& c : kClasses) {
    if (c.table) out.push_back(c);
  }
  return out;
}

// A class that is listed but is no enum gives the same answer as an unknown name: "LedInfo" is
// found, its table is null, and the result is nullptr.
const EnumClassEntry* find_enum_class(std::string_view class_name) {
  const RegisteredClass* c = find_registered_class(class_name);
  return c && c->table ? c : nullptr;
}

}  // namespace vexa::py
