// PyModbusClient methods of the touch sensors and the stored gestures that take more than
// `slave_id`; the method table in modbus_client.cpp lists them.
#pragma once

#include "python/py.hpp"

namespace vexa::py {

PyObject* touch_sensor_setup(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* touch_sensor_reset(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* touch_sensor_calibrate(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* get_action_sequence(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* run_action_sequence(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transfer_action_sequence(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vexa::py
