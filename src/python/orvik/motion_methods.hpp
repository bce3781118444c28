// Entry functions of the PyModbusClient methods that move the fingers, read their state and
// change the hand's settings; the class's method table lists them in its own order.
#pragma once

#include "python/py.hpp"

namespace vexa::py::motion {

// Declares the C functions through which Python calls reach the hand's motion and settings
// operations. They follow CPython's convention for methods with keyword arguments: self is the
// client object, args the positional tuple, and kwargs a dict or null when no keywords were given.
// A call goes through client_method, which resolves the arguments, then through the conversions of
// the method, and ends by spawning one operation whose Python object is returned. The functions
// keep no state of their own between calls.
PyObject* set_force_level(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_position_auto_calibration(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_turbo_mode_enabled(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_turbo_config(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_led_info(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_position(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_position_with_millis(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_position_with_speed(PyObject* self, PyObject* args, PyObject* kwargs);
// The count of positions is judged by the operation itself, while the paired variants below
// compare their two list lengths at the call.
PyObject* set_finger_positions(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_positions_and_durations(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_positions_and_speeds(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_unit_mode(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_thumb_aux_lock_current(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_protect_current(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_finger_protect_current(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_finger_min_position(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_finger_max_position(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_finger_max_current(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_finger_max_speed(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_min_position(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_max_position(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_max_current(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_max_speed(PyObject* self, PyObject* args, PyObject* kwargs);
// Takes a signed speed, whereas the maximum above is unsigned.
PyObject* set_finger_speed(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_current(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_pwm(PyObject* self, PyObject* args, PyObject* kwargs);
// This and the two lists below need an accepted number of entries, or the call raises
// RuntimeError.
PyObject* set_finger_speeds(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_currents(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* set_finger_pwms(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vexa::py::motion
