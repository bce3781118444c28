/*
 * Defines the Python classes for scan results and device information; the BLE invokers fetch them
 * through class_of and make an instance from each event's moved record.
 */
#include "python/ble/records.hpp"

#include "python/rows.hpp"

namespace vexa::py {

using ble::BLEDeviceInfo;
using ble::ScanResult;

// Read-only fields, no documentation, no constructor.
template <>
Class<ScanResult>& class_of<ScanResult>() {
  using R = Rows<"ScanResult", &class_of<ScanResult>>;
  // Built once, on the first call, even if threads race for it; never deleted, since a worker may
  // still raise an event while the process exits.
  static auto* cls = new Class<ScanResult>([] {
    ClassSpec spec = R::spec();
    spec.getsets = {R::attribute<"id", &ScanResult::id>(), R::attribute<"name", &ScanResult::name>(),
                    R::attribute<"rssi", &ScanResult::rssi>(),
                    R::attribute<"is_in_pairing_mode", &ScanResult::is_in_pairing_mode>(),
                    R::attribute<"battery_level", &ScanResult::battery_level>()};
    return spec;
  });
  return *cls;
}

template <>
Class<BLEDeviceInfo>& class_of<BLEDeviceInfo>() {
  using R = Rows<"BLEDeviceInfo", &class_of<BLEDeviceInfo>>;
  static auto* cls = new Class<BLEDeviceInfo>([] {
    ClassSpec spec = R::spec();
    // Renaming a struct field breaks the build here, but changing a quoted name compiles and
    // breaks Python callbacks that read it.
    spec.getsets = {R::attribute<"manufacturer", &BLEDeviceInfo::manufacturer>(),
                    R::attribute<"model", &BLEDeviceInfo::model>(), R::attribute<"serial", &BLEDeviceInfo::serial>(),
                    R::attribute<"hardware", &BLEDeviceInfo::hardware>(),
                    R::attribute<"firmware", &BLEDeviceInfo::firmware>()};
    return spec;
  });
  return *cls;
}

}  // namespace vexa::py
