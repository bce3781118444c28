// The `ble` module's seven callback setters, and the invokers they put into the core's slots.
#pragma once

#include "python/py.hpp"

namespace vexa::py {

// Adds set_adapter_state_callback and its six siblings to `module`, in the order of their kinds.
void add_ble_callback_setters(PyObject* module);

}  // namespace vexa::py
