// Filling modules: classes, functions and child modules, each entered in the module's __all__.
#pragma once

#include "python/classes.hpp"
#include "python/py.hpp"

namespace vexa::py {

// Appends `name` to the module's __all__, creating the list on first use.
void add_to_all(PyObject* module, PyObject* name);
void add_class(PyObject* module, TypeCell& cls);
// `def` must live for the rest of the process.
void add_function(PyObject* module, PyMethodDef* def);
void add_child_module(PyObject* root, PyObject* child);

}  // namespace vexa::py
