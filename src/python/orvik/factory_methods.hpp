// PyModbusClient factory methods that take more than `slave_id`; the method table in
// modbus_client.cpp lists them.
#pragma once

#include "python/py.hpp"

namespace vexa::py {

PyObject* factory_set_key(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* factory_set_device_sn(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* factory_set_sku_type(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* factory_set_stall_durations(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* factory_set_stall_currents(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* factory_set_finger_pwms(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* factory_get_stall_currents(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* factory_get_finger_pwms(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vexa::py
