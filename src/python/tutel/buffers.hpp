// The `tutel` module's buffer functions: limits, clearing, and reads as rows of numbers.
#pragma once

#include "python/py.hpp"

namespace vexa::py {

// Adds the twelve buffer functions to `module`, in their published order.
void add_buffer_functions(PyObject* module);

}  // namespace vexa::py
