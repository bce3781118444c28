// ScanResult and BLEDeviceInfo: the record classes BLE callbacks receive, added to no module.
#pragma once

#include "ble/records.hpp"
#include "python/classes.hpp"

namespace vexa::py {

Class<ble::ScanResult>& scan_result_class();
Class<ble::BLEDeviceInfo>& ble_device_info_class();

}  // namespace vexa::py
