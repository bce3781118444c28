/*
 * Turns a class description into a Python heap type, in steps that each succeed once and are then
 * remembered. The description is fetched when the name is first asked for, the type object is
 * created from it, and the class attributes are filled in last, since they may be instances of
 * that type. Both public paths end in build(): type_object() treats failure as fatal, while
 * register_type() hands the error back to Python. The cell's state has no lock of its own and
 * relies on the interpreter lock.
 */
#include "python/classes.hpp"

#include <cstdio>

namespace vexa::py {

namespace {
// Each instance keeps the fork generation it was made in (Class<T>::make); a forked child refuses
// the calls of one its parent made (rows::require_made_here) and never runs its destructor.
const utils::ForkRule objects_rule("objects of the SDK's classes made before the fork", utils::InChild::Refused);
}  // namespace

// Failing to read the type's name must not hide the TypeError, so such errors are cleared and
// "<unknown>" stands in.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  std::string name = "<unknown>";
  if (PyObject* n = PyType_GetName(type)) {
    Py_ssize_t len = 0;
    if (const char* d = PyUnicode_AsUTF8AndSize(n, &len))
      name.assign(d, static_cast<std::size_t>(len));
    else
      PyErr_Clear();
    Py_DECREF(n);
  } else {
    PyErr_Clear();
  }
  set_error(PyExc_TypeError, "No constructor defined for " + name);
  return nullptr;
}

// Fetching the name also fills spec_, so whatever reads spec_ has to call this first, as build()
// does.
const std::string& TypeCell::name() {
  if (name_.empty()) {
    spec_ = describe_();
    name_ = spec_.name;
  }
  return name_;
}

PyTypeObject* TypeCell::build() {
  const std::string& class_name = name();
  if (!type_) {
    try {
      // CPython splits a doc of this form into __text_signature__ and __doc__: "PyTcpClient" with
      // "(addr, port)" gives "PyTcpClient(addr, port)", then the "--" marker line.
      if (doc_.empty() && spec_.constructor.text_signature) {
        doc_ = class_name + spec_.constructor.text_signature + "\n--\n\n";
        if (doc_.find('\0') != std::string::npos) raise(PyExc_ValueError, "class doc cannot contain nul bytes");
      }
      std::vector<PyType_Slot> slots;
      if (!doc_.empty()) slots.push_back({Py_tp_doc, const_cast<char*>(doc_.c_str())});
      for (const PyType_Slot& s : spec_.slots) slots.push_back(s);
      if (!spec_.methods.empty()) {
        // spec_ survives a failed attempt, so on a retry the sentinel may already be there; a null
        // last name shows that.
        if (spec_.methods.back().ml_name) spec_.methods.push_back({nullptr, nullptr, 0, nullptr});
        slots.push_back({Py_tp_methods, spec_.methods.data()});
      }
      if (!spec_.getsets.empty()) {
        if (spec_.getsets.back().name) spec_.getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        slots.push_back({Py_tp_getset, spec_.getsets.data()});
      }
      newfunc construct = spec_.constructor.fn ? spec_.constructor.fn : &refuse_construction;
      slots.push_back({Py_tp_new, reinterpret_cast<void*>(construct)});
      slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec_.dealloc)});
      slots.push_back({0, nullptr});

      std::string* stored_name = new std::string("builtins." + class_name);  // lives with the type
      PyType_Spec ts{stored_name->c_str(), spec_.basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
      PyObject* t = PyType_FromSpecWithBases(&ts, nullptr);
      if (!t) throw_error_set();
      type_ = reinterpret_cast<PyTypeObject*>(t);
    } catch (const ErrorSet&) {
      chain_error(PyExc_RuntimeError, "An error occurred while initializing class " + class_name);
      throw;
    }
  }
  // type_ is set before this point, so a request for the type while attributes are being made
  // returns the unfinished type instead of recursing. After an ErrorSet the type is kept and the
  // next call retries only the filling.
  if (!filled_ && !filling_) {
    filling_ = true;
    try {
      if (spec_.fill_attributes) spec_.fill_attributes(type_);
      filled_ = true;
    } catch (const ErrorSet&) {
      filling_ = false;
      chain_error(PyExc_RuntimeError, "An error occurred while initializing class " + class_name);
      throw;
    }
    filling_ = false;
  }
  return type_;
}

PyTypeObject* TypeCell::type_object() {
  if (type_ && filled_) [[likely]]
    return type_;
  try {
    return build();
  } catch (const ErrorSet&) {
    PyErr_Print();
    breakdown("failed to create type object for " + name());
  }
}

PyObject* TypeCell::register_type() {
  try {
    PyTypeObject* t = build();
    // The cell keeps its own reference, so the caller gets a second one to own.
    Py_INCREF(reinterpret_cast<PyObject*>(t));
    return reinterpret_cast<PyObject*>(t);
  } catch (const ErrorSet&) {
    return nullptr;
  } catch (...) {
    if (utils::thread_is_being_ended()) throw;
    set_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace vexa::py
