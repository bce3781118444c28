// The root module's data-callback slots: their setters and the call of the message callback.
#pragma once

#include <string_view>

#include "python/py.hpp"
#include "utils/call_off_mark.hpp"

namespace vexa::py {

// Adds set_msg_resp_callback, set_eeg_data_callback, set_imu_data_callback and
// set_imp_data_callback to `module`, in that order.
void add_callback_setters(PyObject* module);

// True when set_msg_resp_callback has stored an object; takes no interpreter lock, so a caller
// can skip rendering a message nobody will receive.
bool msg_resp_callback_set();

// Calls the stored message callback as func(device_id, message_json) on this thread, under the
// interpreter lock. Whatever the call raises is logged at Error and goes no further. Does
// nothing once the interpreter finalizes or when no callback is stored, nor for a message whose
// start (`origin`) is called off: asked under the lock, under which cancel() calls a start off.
void call_msg_resp_callback(std::string_view device_id, std::string_view message_json,
                            const utils::CallOffMark* origin = nullptr);

}  // namespace vexa::py
