// Python classes built at run time from one description: type objects, instances that hold a C++
// value and a borrow flag, borrowing, and making objects from values.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/py.hpp"
#include "utils/forks.hpp"

namespace vexa::py {

// A class's __new__ and the text signature of its parameters ("(value)").
struct Constructor {
  newfunc fn = nullptr;
  const char* text_signature = nullptr;
};

// What a class is made of. Methods and getters need no sentinel; the builder adds it.
struct ClassSpec {
  const char* name = nullptr;
  // None: calling the class raises "No constructor defined for <name>".
  Constructor constructor;
  int basicsize = 0;
  destructor dealloc = nullptr;
  std::vector<PyType_Slot> slots;  // __repr__, __int__, rich comparison, async iteration
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getsets;
  // Computes and stores class attributes (enum variants) once the type exists.
  std::function<void(PyTypeObject*)> fill_attributes;
};

// The once-only states of one class: documentation, type object, filled class attributes.
class TypeCell {
 public:
  explicit TypeCell(std::function<ClassSpec()> describe) : describe_(std::move(describe)) {}
  TypeCell(const TypeCell&) = delete;
  TypeCell& operator=(const TypeCell&) = delete;

  // The class's type object, built on first request; a failure prints the error and breaks down.
  PyTypeObject* type_object();
  // The registration path: a new reference, or null with the error set.
  PyObject* register_type();
  const std::string& name();
  // The constructor's text signature ("(value)"), or null for a class without constructor.
  const char* text_signature() {
    name();
    return spec_.constructor.text_signature;
  }
  // The type object if it has been built, else null; never builds.
  PyTypeObject* built() const { return type_; }
  bool is_instance(PyObject* o) { return PyObject_TypeCheck(o, type_object()); }

 private:
  PyTypeObject* build();  // throws ErrorSet with "An error occurred while initializing class ..."

  std::function<ClassSpec()> describe_;
  std::string name_;
  std::string doc_;
  ClassSpec spec_;
  PyTypeObject* type_ = nullptr;
  bool filled_ = false;
  bool filling_ = false;
};

// "No constructor defined for <name>": the __new__ of every class without constructor.
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

template <class T>
struct Instance {
  PyObject ob_base;
  T value;
  std::atomic<std::intptr_t> flag;  // 0 free, n shared borrows, -1 exclusive
  unsigned generation;              // the fork generation of the process that made it
};

template <class T>
class Class;

template <class T>
class SharedBorrow {
 public:
  SharedBorrow(SharedBorrow&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() noexcept(false) {
    if (obj_) {
      obj_->flag.fetch_sub(1, std::memory_order_release);
      drop_ref(reinterpret_cast<PyObject*>(obj_));
    }
  }
  const T& operator*() const { return obj_->value; }
  const T* operator->() const { return &obj_->value; }
  PyObject* object() const { return reinterpret_cast<PyObject*>(obj_); }

 private:
  friend class Class<T>;
  explicit SharedBorrow(Instance<T>* obj) : obj_(obj) {}
  Instance<T>* obj_;
};

template <class T>
class ExclusiveBorrow {
 public:
  ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() noexcept(false) {
    if (obj_) {
      obj_->flag.store(0, std::memory_order_release);
      drop_ref(reinterpret_cast<PyObject*>(obj_));
    }
  }
  T& operator*() const { return obj_->value; }
  T* operator->() const { return &obj_->value; }

 private:
  friend class Class<T>;
  explicit ExclusiveBorrow(Instance<T>* obj) : obj_(obj) {}
  Instance<T>* obj_;
};

// One Python class whose instances hold a T.
template <class T>
class Class : public TypeCell {
 public:
  using value_type = T;
  using TypeCell::TypeCell;

  static constexpr int basicsize() { return static_cast<int>(sizeof(Instance<T>)); }

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    {
      EntryScope scope;
      // An object inherited through a fork is left as it is: its destructor would reach kernel
      // objects that the child shares with the parent (a reactor's registrations, a wake-up).
      if (made_in_this_process(self)) reinterpret_cast<Instance<T>*>(self)->value.~T();
    }
    finish_entry_in_dealloc();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
  }

  // A new object holding `value`, of `target` (a subtype handed to __new__) or of this class.
  PyObject* make(T value, PyTypeObject* target = nullptr) {
    PyTypeObject* type = target ? target : type_object();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
    if (!obj) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      throw_error_set();
    }
    auto* inst = reinterpret_cast<Instance<T>*>(obj);
    new (&inst->value) T(std::move(value));
    new (&inst->flag) std::atomic<std::intptr_t>(0);
    inst->generation = utils::fork_generation();
    return obj;
  }

  // False for an object inherited through a fork: what it holds may belong to the parent.
  static bool made_in_this_process(PyObject* obj) {
    return reinterpret_cast<Instance<T>*>(obj)->generation == utils::fork_generation();
  }

  static T& value_of(PyObject* obj) { return reinterpret_cast<Instance<T>*>(obj)->value; }

  // `self` and borrowed parameters. Throws ErrorSet (TypeError or RuntimeError).
  SharedBorrow<T> borrow_shared(PyObject* obj) {
    if (!is_instance(obj)) raise_cannot_convert(obj, name());
    auto* inst = reinterpret_cast<Instance<T>*>(obj);
    std::intptr_t cur = inst->flag.load(std::memory_order_acquire);
    do {
      if (cur == -1) raise_runtime_error("Already mutably borrowed");
    } while (!inst->flag.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel));
    Py_INCREF(obj);
    return SharedBorrow<T>(inst);
  }

  ExclusiveBorrow<T> borrow_exclusive(PyObject* obj) {
    if (!is_instance(obj)) raise_cannot_convert(obj, name());
    auto* inst = reinterpret_cast<Instance<T>*>(obj);
    std::intptr_t expected = 0;
    if (!inst->flag.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
      raise_runtime_error("Already borrowed");
    }
    Py_INCREF(obj);
    return ExclusiveBorrow<T>(inst);
  }
};

}  // namespace vexa::py
