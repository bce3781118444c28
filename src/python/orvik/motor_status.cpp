// MotorStatusData as a Python class: four read-only lists (positions as bytes), three predicates
// and the multi-line text form.
#include <array>
#include <string>
#include <vector>

#include "orvik/convert.hpp"
#include "orvik/records.hpp"
#include "python/args.hpp"
#include "python/enum_class.hpp"
#include "python/errors.hpp"
#include "python/orvik/records.hpp"

namespace vexa::py {

namespace {

using orvik::MotorStatusData;

template <auto Read>
PyObject* getter(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto record = record_class<MotorStatusData>().borrow_shared(self);
    return Read(*record);
  });
}

template <class T>
PyObject* int_list(const std::vector<T>& values) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromLong(values[i]);
    if (!item) throw_error_set();
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) throw_error_set();
  }
  return list.release();
}

PyObject* positions(const MotorStatusData& r) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r.positions.data()),
                                   static_cast<Py_ssize_t>(r.positions.size()));
}
PyObject* speeds(const MotorStatusData& r) { return int_list(r.speeds); }
PyObject* currents(const MotorStatusData& r) { return int_list(r.currents); }
PyObject* states(const MotorStatusData& r) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(r.states.size())));
  for (std::size_t i = 0; i < r.states.size(); ++i) {
    PyObject* item = make_enum(r.states[i]);
    if (!item) throw_error_set();
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item) < 0) throw_error_set();
  }
  return list.release();
}
PyObject* is_idle(const MotorStatusData& r) { return PyBool_FromLong(r.is_idle()); }
PyObject* is_opened(const MotorStatusData& r) { return PyBool_FromLong(r.is_opened()); }
PyObject* is_closed(const MotorStatusData& r) { return PyBool_FromLong(r.is_closed()); }
PyObject* description(const MotorStatusData& r) { return str(orvik::description(r)).release(); }

PyObject* desc(PyObject* self, PyObject*) { return getter<&description>(self, nullptr); }

// States come as plain numbers; anything from 3 up is kept as Turbo, so the record only ever
// holds a state the vocabulary knows.
std::vector<orvik::MotorState> to_states(PyObject* obj) {
  std::vector<orvik::MotorState> out;
  for (auto byte : to_int_list<std::uint8_t>(obj)) out.push_back(orvik::motor_state_from_byte(byte));
  return out;
}

PyObject* motor_status_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 4> params{{{"positions"}, {"speeds"}, {"currents"}, {"states"}}};
    auto [pos, spd, cur, st] = parse("MotorStatusData.__new__()", params, args, kwargs);
    MotorStatusData record;
    record.positions = arg(pos, "positions", to_int_list<std::uint8_t>);
    record.speeds = arg(spd, "speeds", to_int_list<std::int8_t>);
    record.currents = arg(cur, "currents", to_int_list<std::int8_t>);
    record.states = arg(st, "states", to_states);
    return record_class<MotorStatusData>().make(std::move(record), type);
  });
}

ClassSpec motor_status_spec() {
  ClassSpec spec;
  spec.name = "MotorStatusData";
  spec.text_signature = "(positions, speeds, currents, states)";
  spec.basicsize = Class<MotorStatusData>::basicsize();
  spec.dealloc = &Class<MotorStatusData>::dealloc;
  spec.slots = {{Py_tp_new, reinterpret_cast<void*>(&motor_status_new)}};
  spec.getsets = {
      {"positions", &getter<&positions>, nullptr, "Motor positions\nsix unsigned 8-bit values (u8 x 6)", nullptr},
      {"speeds", &getter<&speeds>, nullptr, "Motor speed", nullptr},
      {"currents", &getter<&currents>, nullptr, "Motor current", nullptr},
      {"states", &getter<&states>, nullptr, "Motor PWM\nMotor state", nullptr},
      {"is_idle", &getter<&is_idle>, nullptr, nullptr, nullptr},
      {"is_opened", &getter<&is_opened>, nullptr, nullptr, nullptr},
      {"is_closed", &getter<&is_closed>, nullptr, nullptr, nullptr},
      {"description", &getter<&description>, nullptr, nullptr, nullptr},
  };
  spec.methods = {{"desc", &desc, METH_NOARGS, "desc($self)\n--\n\n"}};
  return spec;
}

}  // namespace

// Made under the interpreter lock on first request and never destroyed.
template <>
Class<MotorStatusData>& record_class<MotorStatusData>() {
  static auto* cls = new Class<MotorStatusData>(&motor_status_spec);
  return *cls;
}

}  // namespace vexa::py
