// Python callback slots of the BLE kinds: setters fill them (and the core slot with the kind's
// invoker); invokers turn an event's native values into Python objects and call the callable.
#include "python/ble/callbacks.hpp"

#include <array>
#include <optional>
#include <string>

#include "ble/core.hpp"
#include "python/args.hpp"
#include "python/ble/records.hpp"
#include "python/errors.hpp"
#include "python/module.hpp"
#include "utils/logging.hpp"

namespace vexa::py {

namespace {

constexpr const char* kTarget = "vexa_device_sdk::python::ble::py_mod_ble";

using PySlot = callback::Slot<Ref>;

enum Kind : int {
  kAdapterState,
  kDeviceDiscovered,
  kScanResult,
  kConnectionState,
  kReceivedData,
  kBatteryLevel,
  kDeviceInfo,
  kKinds,
};

// Process-wide, never destroyed: a worker may raise an event while the process exits.
PySlot& py_slot(Kind kind) {
  static auto* slots = new std::array<PySlot, kKinds>();
  return (*slots)[kind];
}

// repr() of an object, or a fixed text when even that fails.
std::string repr_text(PyObject* o) { return o ? repr_or(o, "<unprintable>") : std::string("None"); }

// The pending exception's debug form: its type and value as repr, and its traceback.
std::string take_exception_debug() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(tb);
  std::string traceback = "None";
  if (owned_tb) {
    Ref module = Ref::steal(PyImport_ImportModule("traceback"));
    Ref lines = module ? Ref::steal(PyObject_CallMethod(module.get(), "format_tb", "O", owned_tb.get())) : Ref();
    Ref empty = lines ? Ref::steal(PyUnicode_FromString("")) : Ref();
    Ref joined = empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
    traceback = "Some(" + (joined ? repr_text(joined.get()) : repr_text(owned_tb.get())) + ")";
    PyErr_Clear();
  }
  std::string text = "PyErr { type: " + repr_text(owned_type.get()) + ", value: " + repr_text(owned_value.get()) +
                     ", traceback: " + traceback + " }";
  PyErr_Clear();
  return text;
}

void log_exception() {
  std::string debug = take_exception_debug();
  VEXA_LOG(log::Level::Error, kTarget, "Error calling callback: " + debug);
}

// Calls the kind's callable with the arguments `make_args` builds, all under the interpreter
// lock; nothing it raises goes further than the log.
template <class MakeArgs>
void invoke(Kind kind, MakeArgs&& make_args) {
  Gil gil;
  if (!gil) return;
  std::optional<Ref> func = py_slot(kind).get();
  if (!func) {
    VEXA_LOG(log::Level::Warn, kTarget, "No callback set");
    return;
  }
  try {
    Ref args = Ref::check(make_args());
    Ref result = Ref::steal(PyObject_CallObject(func->get(), args.get()));
    if (!result) log_exception();
  } catch (const ErrorSet&) {
    log_exception();
  }
}

PyObject* text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

void call_adapter_state_callback(std::uint8_t state) {
  invoke(kAdapterState, [&] { return Py_BuildValue("(i)", static_cast<int>(state)); });
}

template <Kind K>
void call_scan_kind(ble::ScanResult result) {
  invoke(K, [&]() -> PyObject* {
    Ref id = Ref::check(text(result.id));
    Ref record = Ref::check(scan_result_class().make(std::move(result)));
    return PyTuple_Pack(2, id.get(), record.get());
  });
}

void call_connection_state_callback(std::string id, std::uint8_t state) {
  invoke(kConnectionState, [&]() -> PyObject* {
    Ref text_id = Ref::check(text(id));
    return Py_BuildValue("(Oi)", text_id.get(), static_cast<int>(state));
  });
}

void call_received_data_callback(std::string id, ble::Bytes data) {
  invoke(kReceivedData, [&]() -> PyObject* {
    Ref text_id = Ref::check(text(id));
    Ref bytes = Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                     static_cast<Py_ssize_t>(data.size())));
    return PyTuple_Pack(2, text_id.get(), bytes.get());
  });
}

void call_battery_level_callback(std::string id, std::uint8_t level) {
  invoke(kBatteryLevel, [&]() -> PyObject* {
    Ref text_id = Ref::check(text(id));
    return Py_BuildValue("(Oi)", text_id.get(), static_cast<int>(level));
  });
}

void call_device_info_callback(std::string id, ble::BLEDeviceInfo info) {
  invoke(kDeviceInfo, [&]() -> PyObject* {
    Ref text_id = Ref::check(text(id));
    Ref record = Ref::check(ble_device_info_class().make(std::move(info)));
    return PyTuple_Pack(2, text_id.get(), record.get());
  });
}

// Stores `func` in the kind's Python slot, then the kind's invoker in its core slot. The object
// replaced is released here, after the slot's lock: its finalizer may call a setter again.
template <Kind K, class Fn>
PyObject* set_kind(const char* full_name, callback::Slot<Fn>& core_slot, Fn invoker, PyObject* args,
                   PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"func"}}};
    auto [func] = parse(full_name, params, args, kwargs);
    std::optional<Ref> previous = py_slot(K).replace(Ref::borrow(func));
    core_slot.replace(invoker);
    Py_RETURN_NONE;
  });
}

PyObject* set_adapter_state(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_kind<kAdapterState>("set_adapter_state_callback()", ble::core::adapter_state_slot(),
                                 ble::core::AdapterStateFn(&call_adapter_state_callback), args, kwargs);
}
PyObject* set_device_discovered(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_kind<kDeviceDiscovered>("set_device_discovered_callback()", ble::core::device_discovered_slot(),
                                     ble::core::ScanResultFn(&call_scan_kind<kDeviceDiscovered>), args, kwargs);
}
PyObject* set_scan_result(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_kind<kScanResult>("set_scan_result_callback()", ble::core::scan_result_slot(),
                               ble::core::ScanResultFn(&call_scan_kind<kScanResult>), args, kwargs);
}
PyObject* set_connection_state(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_kind<kConnectionState>("set_connection_state_callback()", ble::core::connection_state_slot(),
                                    ble::core::ConnectionStateFn(&call_connection_state_callback), args, kwargs);
}
PyObject* set_received_data(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_kind<kReceivedData>("set_received_data_callback()", ble::core::received_data_slot(),
                                 ble::core::ReceivedDataFn(&call_received_data_callback), args, kwargs);
}
PyObject* set_battery_level(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_kind<kBatteryLevel>("set_battery_level_callback()", ble::core::battery_level_slot(),
                                 ble::core::BatteryLevelFn(&call_battery_level_callback), args, kwargs);
}
PyObject* set_device_info(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_kind<kDeviceInfo>("set_device_info_callback()", ble::core::device_info_slot(),
                               ble::core::DeviceInfoFn(&call_device_info_callback), args, kwargs);
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef setters[] = {
    {"set_adapter_state_callback", as_cfunction(&set_adapter_state), kArgs, "set_adapter_state_callback(func)\n--\n\n"},
    {"set_device_discovered_callback", as_cfunction(&set_device_discovered), kArgs,
     "set_device_discovered_callback(func)\n--\n\n"},
    {"set_scan_result_callback", as_cfunction(&set_scan_result), kArgs, "set_scan_result_callback(func)\n--\n\n"},
    {"set_connection_state_callback", as_cfunction(&set_connection_state), kArgs,
     "set_connection_state_callback(func)\n--\n\n"},
    {"set_received_data_callback", as_cfunction(&set_received_data), kArgs, "set_received_data_callback(func)\n--\n\n"},
    {"set_battery_level_callback", as_cfunction(&set_battery_level), kArgs, "set_battery_level_callback(func)\n--\n\n"},
    {"set_device_info_callback", as_cfunction(&set_device_info), kArgs, "set_device_info_callback(func)\n--\n\n"},
};

}  // namespace

void add_ble_callback_setters(PyObject* module) {
  for (PyMethodDef& def : setters) add_function(module, &def);
}

}  // namespace vexa::py
