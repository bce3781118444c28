#include "python/module.hpp"

namespace vexa::py {

void add_to_all(PyObject* module, PyObject* name) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_set();
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) throw_error_set();
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      throw_error_set();
    }
  }
  Ref owned = Ref::steal(all);
  if (!PyList_Check(all) || PyList_Append(all, name) < 0) {
    PyErr_Clear();
    breakdown("could not append __name__ to __all__");
  }
}

void add_class(PyObject* module, TypeCell& cls) {
  Ref type = Ref::check(cls.register_type());
  Ref name = str(cls.name());
  add_to_all(module, name.get());
  if (PyObject_SetAttr(module, name.get(), type.get()) < 0) throw_error_set();
}

void add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::check(PyModule_GetNameObject(module));
  Ref fn = Ref::check(PyCFunction_NewEx(def, module, module_name.get()));
  Ref name = getattr(fn.get(), "__name__");
  if (!PyUnicode_Check(name.get())) raise_type_error("function __name__ is not a str");
  add_to_all(module, name.get());
  if (PyObject_SetAttr(module, name.get(), fn.get()) < 0) throw_error_set();
}

void add_child_module(PyObject* root, PyObject* child) {
  Ref name = Ref::check(PyModule_GetNameObject(child));
  add_to_all(root, name.get());
  if (PyObject_SetAttr(root, name.get(), child) < 0) throw_error_set();
}

}  // namespace vexa::py
