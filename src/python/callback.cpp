#include "python/callback.hpp"

#include <optional>
#include <string>

#include "python/errors.hpp"
#include "python/module.hpp"
#include "python/rows.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/slot.hpp"

namespace vexa::py {

namespace {

using PySlot = utils::Slot<UserRef>;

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

// The previous object dies after the slot's lock is released: its finalizer may call a setter again.
// None empties the slot: later messages are dropped, as before any callback was set.
template <PySlot& (*Slot)()>
void store(Ref func) {
  std::optional<UserRef> previous = func.get() == Py_None ? Slot().take() : Slot().replace(UserRef(std::move(func)));
}

PyMethodDef callback_setters[] = {
    function<"set_msg_resp_callback", &store<&msg_resp_slot>, Object<"func">>(),
    function<"set_eeg_data_callback", &store<&eeg_data_slot>, Object<"func">>(),
    function<"set_imu_data_callback", &store<&imu_data_slot>, Object<"func">>(),
    function<"set_imp_data_callback", &store<&imp_data_slot>, Object<"func">>(),
};

// "<type>: <str(value)>" of the pending exception, which it clears. Never raises.
std::string take_pending_exception() {
  Ref error = fetch_error();
  if (!error) return "unknown exception";
  std::string text = type_qualname(error.get());
  if (std::string message = error_text(error.get()); !message.empty()) text += ": " + message;
  return text;
}

}  // namespace

void add_callback_setters(PyObject* module) {
  for (PyMethodDef& def : callback_setters) add_function(module, &def);
}

bool msg_resp_callback_set() { return msg_resp_slot().occupied(); }

void call_msg_resp_callback(std::string_view device_id, std::string_view message_json,
                            const utils::CallOffMark* origin) {
  Gil gil;
  if (!gil || exit_begun()) return;
  if (origin && origin->called_off()) return;
  std::optional<UserRef> func = msg_resp_slot().get();
  if (!func) return;
  Ref id = Ref::steal(PyUnicode_FromStringAndSize(device_id.data(), static_cast<Py_ssize_t>(device_id.size())));
  Ref json =
      id ? Ref::steal(PyUnicode_FromStringAndSize(message_json.data(), static_cast<Py_ssize_t>(message_json.size())))
         : Ref();
  Ref result = json ? Ref::steal(PyObject_CallFunctionObjArgs(func->get(), id.get(), json.get(), nullptr)) : Ref();
  if (!result) {
    std::string error = take_pending_exception();
    VEXA_LOG(log::Level::Error, log_target::kCallback, "msg_resp_callback raised " + error);
  }
}

}  // namespace vexa::py
