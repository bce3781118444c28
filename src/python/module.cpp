/*
 * Fills Python modules: a class, function or child module becomes an attribute of its module and
 * an entry in that module's __all__. Classes first pass a registry check, which reads the names
 * already in __all__ to learn what was added before, so the list is also the record of the order.
 * A failure part-way is thrown, and what was already added stays.
 */
#include "python/module.hpp"

#include <cstring>

#include "python/module_content.hpp"

namespace vexa::py {

void add_to_all(PyObject* module, PyObject* name) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    // Only a missing __all__ leads to a new list; another lookup error is passed on with Python's
    // error still set.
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

namespace {

// Refuses a class that is not listed in the registry as it is being added: wrong module, other
// signature, or ahead of a class that the registry puts after it.
void check_against_registry(PyObject* module, TypeCell& cls) {
  const char* module_name = PyModule_GetName(module);
  if (!module_name) throw_error_set();
  const RegisteredClass* entry = find_registered_class(cls.name());
  if (!entry || entry->module != module_name) {
    breakdown("class " + cls.name() + " is not registered for module " + module_name);
  }
  const char* signature = cls.text_signature();
  // One null alone is a mismatch and ends the test early, so strcmp never gets a null.
  if ((signature == nullptr) != (entry->text_signature == nullptr) ||
      (signature && std::strcmp(signature, entry->text_signature) != 0)) {
    breakdown("class " + cls.name() + " does not have its registered text signature");
  }
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    return;
  }
  Ref owned = Ref::steal(all);
  Py_ssize_t n = PyList_Check(all) ? PyList_Size(all) : 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* added = PyList_GetItem(all, i);
    if (!added || !PyUnicode_Check(added)) continue;
    const RegisteredClass* before = find_registered_class(to_string(added));
    // Entries are compared by address, which follows registry order: with A listed before B,
    // adding A once B is in __all__ is refused. Names without a registry entry, such as functions,
    // give null and are skipped.
    if (before && before->module == entry->module && before > entry) {
      breakdown("class " + cls.name() + " is added after " + std::string(before->name) +
                ", which the registry puts after it");
    }
  }
}

}  // namespace

// The check runs before the type is registered and before __all__ changes, so a refused class
// leaves the module as it was.
void add_class(PyObject* module, TypeCell& cls) {
  check_against_registry(module, cls);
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

// The child's whole __name__ serves as the attribute name, so a dotted name would stay dotted.
void add_child_module(PyObject* root, PyObject* child) {
  Ref name = Ref::check(PyModule_GetNameObject(child));
  add_to_all(root, name.get());
  if (PyObject_SetAttr(root, name.get(), child) < 0) throw_error_set();
}

}  // namespace vexa::py
