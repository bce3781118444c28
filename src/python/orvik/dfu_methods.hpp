// PyModbusClient.start_dfu, the firmware upgrade; the method table in modbus_client.cpp lists it.
#pragma once

#include "python/py.hpp"

namespace vexa::py {

PyObject* start_dfu(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace vexa::py
