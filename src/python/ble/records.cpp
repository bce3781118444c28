#include "python/ble/records.hpp"

namespace vexa::py {

namespace {

template <class T>
Class<T>& record_class();

// A read-only attribute: the field converted anew on every read.
template <class T, auto Convert>
PyObject* field(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto record = record_class<T>().borrow_shared(self);
    return Convert(*record);
  });
}

PyObject* text(const std::string& s) { return str(s).release(); }

template <class T>
ClassSpec record_spec(const char* name, std::vector<PyGetSetDef> fields) {
  ClassSpec spec;
  spec.name = name;
  spec.basicsize = Class<T>::basicsize();
  spec.dealloc = &Class<T>::dealloc;
  spec.getsets = std::move(fields);
  return spec;
}

using ble::BLEDeviceInfo;
using ble::ScanResult;

template <>
Class<ScanResult>& record_class<ScanResult>() {
  static auto* cls = new Class<ScanResult>([] {
    return record_spec<ScanResult>(
        "ScanResult",
        {
            {"id", &field<ScanResult, [](const ScanResult& r) { return text(r.id); }>, nullptr, nullptr, nullptr},
            {"name", &field<ScanResult, [](const ScanResult& r) { return text(r.name); }>, nullptr, nullptr, nullptr},
            {"rssi", &field<ScanResult, [](const ScanResult& r) { return PyLong_FromLong(r.rssi); }>, nullptr, nullptr,
             nullptr},
            {"is_in_pairing_mode",
             &field<ScanResult, [](const ScanResult& r) { return PyBool_FromLong(r.is_in_pairing_mode); }>, nullptr,
             nullptr, nullptr},
            {"battery_level", &field<ScanResult, [](const ScanResult& r) { return PyLong_FromLong(r.battery_level); }>,
             nullptr, nullptr, nullptr},
        });
  });
  return *cls;
}

template <>
Class<BLEDeviceInfo>& record_class<BLEDeviceInfo>() {
  static auto* cls = new Class<BLEDeviceInfo>([] {
    return record_spec<BLEDeviceInfo>(
        "BLEDeviceInfo",
        {
            {"manufacturer", &field<BLEDeviceInfo, [](const BLEDeviceInfo& r) { return text(r.manufacturer); }>,
             nullptr, nullptr, nullptr},
            {"model", &field<BLEDeviceInfo, [](const BLEDeviceInfo& r) { return text(r.model); }>, nullptr, nullptr,
             nullptr},
            {"serial", &field<BLEDeviceInfo, [](const BLEDeviceInfo& r) { return text(r.serial); }>, nullptr, nullptr,
             nullptr},
            {"hardware", &field<BLEDeviceInfo, [](const BLEDeviceInfo& r) { return text(r.hardware); }>, nullptr,
             nullptr, nullptr},
            {"firmware", &field<BLEDeviceInfo, [](const BLEDeviceInfo& r) { return text(r.firmware); }>, nullptr,
             nullptr, nullptr},
        });
  });
  return *cls;
}

}  // namespace

Class<ScanResult>& scan_result_class() { return record_class<ScanResult>(); }
Class<BLEDeviceInfo>& ble_device_info_class() { return record_class<BLEDeviceInfo>(); }

}  // namespace vexa::py
