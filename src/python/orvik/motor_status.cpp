// MotorStatusData as a Python class: four read-only lists (positions as bytes), three predicates
// and the multi-line text form.
#include <cstdint>
#include <string>
#include <vector>

#include "orvik/convert.hpp"
#include "orvik/records.hpp"
#include "python/orvik/records.hpp"
#include "python/rows.hpp"

namespace vexa::py {

namespace {

using orvik::MotorStatusData;

PyObject* positions(const MotorStatusData& r) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(r.positions.data()),
                                   static_cast<Py_ssize_t>(r.positions.size()));
}

// States come as plain numbers; anything from 3 up is kept as Turbo, so the record only ever
// holds a state the vocabulary knows.
std::vector<orvik::MotorState> to_states(PyObject* obj) {
  std::vector<orvik::MotorState> out;
  for (auto byte : to_int_list<std::uint8_t>(obj)) out.push_back(orvik::motor_state_from_byte(byte));
  return out;
}

using MotorStatusRows = Rows<"MotorStatusData", &class_of<MotorStatusData>>;

ClassSpec motor_status_spec() {
  using M = MotorStatusData;
  ClassSpec spec = MotorStatusRows::spec();
  spec.constructor =
      MotorStatusRows::constructor<from_fields<M>, IntList<"positions", std::uint8_t>, IntList<"speeds", std::int8_t>,
                                   IntList<"currents", std::int8_t>, Arg<"states", &to_states>>();
  spec.getsets = {
      MotorStatusRows::attribute<"positions", &positions>("Motor positions\nsix unsigned 8-bit values (u8 x 6)"),
      MotorStatusRows::attribute<"speeds", &M::speeds>("Motor speed"),
      MotorStatusRows::attribute<"currents", &M::currents>("Motor current"),
      MotorStatusRows::attribute<"states", &M::states>("Motor PWM\nMotor state"),
      MotorStatusRows::attribute<"is_idle", &M::is_idle>(),
      MotorStatusRows::attribute<"is_opened", &M::is_opened>(),
      MotorStatusRows::attribute<"is_closed", &M::is_closed>(),
      MotorStatusRows::attribute<"description", &description_of<M>>(),
  };
  spec.methods = {MotorStatusRows::method<"desc", &description_of<M>>()};
  return spec;
}

}  // namespace

// Made under the interpreter lock on first request and never destroyed.
template <>
Class<MotorStatusData>& class_of<MotorStatusData>() {
  static auto* cls = new Class<MotorStatusData>(&motor_status_spec);
  return *cls;
}

}  // namespace vexa::py
