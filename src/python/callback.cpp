#include "python/callback.hpp"

#include <array>
#include <optional>
#include <string>

#include "callback/slot.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/module.hpp"
#include "utils/logging.hpp"

namespace vexa::py {

namespace {

constexpr const char* kTarget = "vexa_device_sdk::python::callback";

using PySlot = callback::Slot<Ref>;

// Process-wide, created on first use; never destroyed, as a worker may read one at exit.
PySlot& msg_resp_slot() {
  static auto* slot = new PySlot();
  return *slot;
}
PySlot& eeg_data_slot() {
  static auto* slot = new PySlot();
  return *slot;
}
PySlot& imu_data_slot() {
  static auto* slot = new PySlot();
  return *slot;
}
PySlot& imp_data_slot() {
  static auto* slot = new PySlot();
  return *slot;
}

PyObject* set_slot(const char* full_name, PySlot& slot, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"func"}}};
    auto [func] = parse(full_name, params, args, kwargs);
    // The previous object dies here, after the slot's lock is released: its finalizer may call
    // a setter again.
    std::optional<Ref> previous = slot.replace(Ref::borrow(func));
    Py_RETURN_NONE;
  });
}

PyObject* set_msg_resp(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_slot("set_msg_resp_callback()", msg_resp_slot(), args, kwargs);
}
PyObject* set_eeg_data(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_slot("set_eeg_data_callback()", eeg_data_slot(), args, kwargs);
}
PyObject* set_imu_data(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_slot("set_imu_data_callback()", imu_data_slot(), args, kwargs);
}
PyObject* set_imp_data(PyObject*, PyObject* args, PyObject* kwargs) {
  return set_slot("set_imp_data_callback()", imp_data_slot(), args, kwargs);
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef setters[] = {
    {"set_msg_resp_callback", as_cfunction(&set_msg_resp), kArgs, "set_msg_resp_callback(func)\n--\n\n"},
    {"set_eeg_data_callback", as_cfunction(&set_eeg_data), kArgs, "set_eeg_data_callback(func)\n--\n\n"},
    {"set_imu_data_callback", as_cfunction(&set_imu_data), kArgs, "set_imu_data_callback(func)\n--\n\n"},
    {"set_imp_data_callback", as_cfunction(&set_imp_data), kArgs, "set_imp_data_callback(func)\n--\n\n"},
};

// "<type>: <str(value)>" of the pending exception, which it clears. Never raises.
std::string take_pending_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(tb);
  std::string text = owned_type ? type_qualname(owned_value ? owned_value.get() : owned_type.get())
                                : std::string("unknown exception");
  if (owned_value) {
    Ref s = Ref::steal(PyObject_Str(owned_value.get()));
    if (s) {
      Py_ssize_t n = 0;
      const char* d = PyUnicode_AsUTF8AndSize(s.get(), &n);
      if (d && n > 0) text += ": " + std::string(d, static_cast<std::size_t>(n));
    }
    PyErr_Clear();
  }
  return text;
}

}  // namespace

void add_callback_setters(PyObject* module) {
  for (PyMethodDef& def : setters) add_function(module, &def);
}

bool msg_resp_callback_set() { return msg_resp_slot().occupied(); }

void call_msg_resp_callback(std::string_view device_id, std::string_view message_json) {
  Gil gil;
  if (!gil) return;
  std::optional<Ref> func = msg_resp_slot().get();
  if (!func) return;
  Ref id = Ref::steal(PyUnicode_FromStringAndSize(device_id.data(), static_cast<Py_ssize_t>(device_id.size())));
  Ref json = id ? Ref::steal(PyUnicode_FromStringAndSize(message_json.data(),
                                                         static_cast<Py_ssize_t>(message_json.size())))
                : Ref();
  Ref result = json ? Ref::steal(PyObject_CallFunctionObjArgs(func->get(), id.get(), json.get(), nullptr)) : Ref();
  if (!result) {
    std::string error = take_pending_exception();
    VEXA_LOG(log::Level::Error, kTarget, "msg_resp_callback raised " + error);
  }
}

}  // namespace vexa::py
