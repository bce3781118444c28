// Python callback slots of the BLE kinds: setters fill them (and the core slot with the kind's
// invoker); invokers turn an event's native values into Python objects and call the callable.
#include "python/ble/callbacks.hpp"

#include <array>
#include <optional>
#include <string>

#include "ble/callback_slots.hpp"
#include "python/ble/records.hpp"
#include "python/errors.hpp"
#include "python/module.hpp"
#include "python/rows.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::py {

namespace {

using PySlot = utils::Slot<UserRef>;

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

// The pending exception's debug form: its type and value as repr, and its formatted traceback.
std::string take_exception_debug() {
  Ref error = fetch_error();
  if (!error) return "PyErr { type: None, value: None, traceback: None }";
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(error.get())));
  Ref tb = Ref::steal(PyException_GetTraceback(error.get()));
  std::string traceback = "None";
  if (tb) {
    Ref module = Ref::steal(PyImport_ImportModule("traceback"));
    Ref lines = module ? Ref::steal(PyObject_CallMethod(module.get(), "format_tb", "O", tb.get())) : Ref();
    Ref empty = lines ? Ref::steal(PyUnicode_FromString("")) : Ref();
    Ref joined = empty ? Ref::steal(PyUnicode_Join(empty.get(), lines.get())) : Ref();
    traceback = "Some(" + (joined ? repr_text(joined.get()) : repr_text(tb.get())) + ")";
    PyErr_Clear();
  }
  return "PyErr { type: " + repr_text(type.get()) + ", value: " + repr_text(error.get()) + ", traceback: " + traceback +
         " }";
}

void log_exception() {
  std::string debug = take_exception_debug();
  VEXA_LOG(log::Level::Error, log_target::kBleModule, "Error calling callback: " + debug);
}

// Calls the kind's callable with the arguments `make_args` builds, all under the interpreter
// lock; nothing it raises goes further than the log. Whether the event's call was given up is
// asked last, with nothing between the answer and the call: making the arguments may run Python
// code (a collection's finalizers), which may let a cancel() in.
template <class MakeArgs>
void invoke(Kind kind, MakeArgs&& make_args) {
  Gil gil;
  if (!gil || exit_begun() || ble::core::delivery_called_off()) return;
  std::optional<UserRef> func = py_slot(kind).get();
  if (!func) {
    VEXA_LOG(log::Level::Warn, log_target::kBleModule, "No callback set");
    return;
  }
  try {
    Ref args = Ref::check(make_args());
    if (ble::core::delivery_called_off()) return;
    ble::core::delivery_reaches_user();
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
    Ref record = Ref::check(class_of<ble::ScanResult>().make(std::move(result)));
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
    Ref bytes = Ref::check(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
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
    Ref record = Ref::check(class_of<ble::BLEDeviceInfo>().make(std::move(info)));
    return PyTuple_Pack(2, text_id.get(), record.get());
  });
}

// Stores `func` in the kind's Python slot, then the kind's invoker in its core slot; None empties
// both, so that later events are dropped as before any callback was set. The object replaced is
// released here, after the slot's lock: its finalizer may call a setter again.
template <Kind K, auto CoreSlot, auto Invoker>
void set_kind(Ref func) {
  if (func.get() == Py_None) {
    CoreSlot().take();
    std::optional<UserRef> previous = py_slot(K).take();
    return;
  }
  std::optional<UserRef> previous = py_slot(K).replace(UserRef(std::move(func)));
  CoreSlot().replace(Invoker);
}

namespace core = ble::core;

PyMethodDef setters[] = {
    function<"set_adapter_state_callback",
             &set_kind<kAdapterState, &core::adapter_state_slot, &call_adapter_state_callback>, Object<"func">>(),
    function<"set_device_discovered_callback",
             &set_kind<kDeviceDiscovered, &core::device_discovered_slot, &call_scan_kind<kDeviceDiscovered>>,
             Object<"func">>(),
    function<"set_scan_result_callback", &set_kind<kScanResult, &core::scan_result_slot, &call_scan_kind<kScanResult>>,
             Object<"func">>(),
    function<"set_connection_state_callback",
             &set_kind<kConnectionState, &core::connection_state_slot, &call_connection_state_callback>,
             Object<"func">>(),
    function<"set_received_data_callback",
             &set_kind<kReceivedData, &core::received_data_slot, &call_received_data_callback>, Object<"func">>(),
    function<"set_battery_level_callback",
             &set_kind<kBatteryLevel, &core::battery_level_slot, &call_battery_level_callback>, Object<"func">>(),
    function<"set_device_info_callback", &set_kind<kDeviceInfo, &core::device_info_slot, &call_device_info_callback>,
             Object<"func">>(),
};

}  // namespace

void add_ble_callback_setters(PyObject* module) {
  for (PyMethodDef& def : setters) add_function(module, &def);
}

}  // namespace vexa::py
