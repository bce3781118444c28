// ScanResult and BLEDeviceInfo: the record classes BLE callbacks receive, added to no module.
#pragma once

#include "ble/records.hpp"
#include "python/values.hpp"

namespace vexa::py {

template <>
inline constexpr bool has_class<ble::ScanResult> = true;
template <>
Class<ble::ScanResult>& class_of<ble::ScanResult>();
template <>
inline constexpr bool has_class<ble::BLEDeviceInfo> = true;
template <>
Class<ble::BLEDeviceInfo>& class_of<ble::BLEDeviceInfo>();

}  // namespace vexa::py
