// PyModbusClient methods for finger motion, finger state, finger limits and the hand's settings.
// Each converts its arguments in signature order and hands one operation to the bridge; the only
// checks of their own are the list rules, raised at the call before any awaitable exists.
#include "python/orvik/motion_methods.hpp"

#include <array>
#include <string>
#include <vector>

#include "orvik/api.hpp"
#include "orvik/finger_lists.hpp"
#include "orvik/operation.hpp"
#include "python/args.hpp"
#include "python/enum_class.hpp"
#include "python/errors.hpp"
#include "python/orvik/client_method.hpp"
#include "python/orvik/records.hpp"
#include "utils/logging.hpp"

namespace vexa::py::motion {

namespace {

using modbus::SharedModbusCtx;
using orvik::FingerId;

// A check of the method layer: logged at Error and raised as RuntimeError with the same text.
[[noreturn]] void refuse(const std::string& text) {
  // Logging has to come first because the next line does not return. Both get the same text, so
  // the log entry and the Python exception can be matched.
  VEXA_LOG(log::Level::Error, orvik::kClientTarget, text);
  // The function is marked noreturn, so this call must leave by an exception. The callers go
  // straight on to spawn the operation after their check and depend on that.
  raise_runtime_error(text);
}

// A flag is a bool, or numpy's boolean scalar (which is no bool subclass); 0 and 1 are refused.
bool is_numpy_bool(PyObject* obj) {
  // The type is recognized by its names, without importing numpy, so the check also works where
  // numpy is not installed. Only the object's own type is looked at and not its bases. Py_TYPE
  // gives a borrowed reference, so there is nothing to release.
  PyTypeObject* type = Py_TYPE(obj);
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  // PyType_GetName yields the short name without the module, which is why the module is fetched
  // separately. Both calls return new references, and the Ref objects take them over.
  Ref name = Ref::steal(PyType_GetName(type));
  if (!module || !name) {
    // A failed lookup only means that this is not numpy's boolean. The pending Python error has to
    // be cleared, or it would still be set when the caller raises its own error.
    PyErr_Clear();
    return false;
  }
  // A class may set __module__ to an object of another type, so both values are checked to be str
  // before they are turned into C++ strings.
  if (!PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) return false;
  const std::string m = to_string(module.get());
  const std::string n = to_string(name.get());
  // Older numpy calls the scalar type "bool_" and newer numpy calls it "bool", so both names are
  // accepted. A numpy.int64 gives "numpy" and "int64" and is refused, as is a class named "bool"
  // from another module.
  return m == "numpy" && (n == "bool_" || n == "bool");
}

// The plain bool test comes first, so the name lookups run only for other objects. The integer 1
// fails both tests, its type being "int" from "builtins", and ends in the conversion error. Python
// truthiness is thus never applied to an arbitrary object.
bool to_flag(PyObject* obj) {
  if (PyBool_Check(obj) || is_numpy_bool(obj)) return to_bool(obj);
  // There is no return after this line, so the call must leave by an exception.
  raise_cannot_convert(obj, "PyBool");
}

// The argument name is fixed here so that each finger method reports a bad finger in the same way
// and under the name used in its parameter table.
FingerId finger_arg(PyObject* obj) { return extract_enum<FingerId>(obj, "finger_id"); }

// The per-finger list rule, refused at the call with the operation's own error text.
template <class T>
void check_finger_list(const std::vector<T>& values, std::string_view error_text) {
  // An empty problem text means that the count is accepted. Only the number of entries is judged
  // here, not their values.
  if (auto problem = orvik::finger_list_problem(values.size()); !problem.empty()) {
    // The prefix names the method and the problem gives the reason, so a bad set_finger_speeds
    // list reads "Error setting finger speeds: " followed by that reason.
    refuse(std::string(error_text) + problem);
  }
}

// (slave_id, finger_id) -> an operation's value.
template <FullName full_name, auto Operation>
PyObject* finger_query(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The position in this table is the index into objs: slave_id is 0 and finger_id is 1.
  // client_method passes slave_id on already converted, so the lambda starts at objs[1].
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"finger_id"}}};
  // The lambda captures nothing. Operation and the names are template arguments, so each Python
  // method gets its own instance of this function with its operation fixed at compile time.
  return client_method(full_name.text, params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         // The finger is converted before Operation is called, so a bad finger_id
                         // raises at the call and no operation comes into being.
                         const FingerId finger = finger_arg(objs[1]);
                         return spawn_operation(Operation(ctx, slave_id, finger));
                       });
}

// (slave_id, finger_id, <value>) with the value an integer of type T.
template <FullName full_name, FullName value_name, class T, auto Operation>
PyObject* finger_setter(PyObject* self, PyObject* args, PyObject* kwargs) {
  // value_name is a template argument and has static storage, so its text can be part of a static
  // constexpr table.
  static constexpr std::array<Param, 3> params{{{"slave_id"}, {"finger_id"}, {value_name.text}}};
  return client_method(full_name.text, params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         const FingerId finger = finger_arg(objs[1]);
                         // T sets the range the operation can receive: 0 to 65535 for
                         // std::uint16_t, -32768 to 32767 for std::int16_t. It has to suit the
                         // operation's own parameter, since a different width or sign could be
                         // converted silently in the call below.
                         const T value = arg(objs[2], value_name.text, to_int<T>);
                         return spawn_operation(Operation(ctx, slave_id, finger, value));
                       });
}

// (slave_id, <list>) of signed values, one per finger.
template <FullName full_name, FullName list_name, FullName error_text, auto Operation>
PyObject* finger_list_setter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {list_name.text}}};
  return client_method(full_name.text, params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         // The whole list is converted before its length is judged, so an entry
                         // that is no valid integer is reported ahead of a wrong count.
                         auto values = arg(objs[1], list_name.text, to_int_list<std::int16_t>);
                         // This has to stand before the next line, which moves the list away and
                         // creates the operation. A refused list thus never reaches the hand.
                         check_finger_list(values, error_text.text);
                         return spawn_operation(Operation(ctx, slave_id, std::move(values)));
                       });
}

// (slave_id, enabled) with enabled a flag.
template <FullName full_name, auto Operation>
PyObject* flag_setter(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"enabled"}}};
  return client_method(full_name.text, params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         // Going through to_flag makes enabled=1 an error and not a synonym for
                         // True.
                         const bool enabled = arg(objs[1], "enabled", to_flag);
                         return spawn_operation(Operation(ctx, slave_id, enabled));
                       });
}

// Positions with durations or speeds: the two lists must pair up.
template <FullName full_name, FullName second_name, FullName length_error, auto Operation>
PyObject* pairs_setter(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The second list's name is a parameter because the same body serves durations and speeds. It
  // appears in this table and again in the conversion below, and both must agree with the Python
  // signature.
  static constexpr std::array<Param, 3> params{{{"slave_id"}, {"positions"}, {second_name.text}}};
  return client_method(full_name.text, params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         auto positions = arg(objs[1], "positions", to_int_list<std::uint16_t>);
                         auto seconds = arg(objs[2], second_name.text, to_int_list<std::uint16_t>);
                         // Only equal length is required here: three positions with two durations
                         // are refused, while three with three pass, and so do two empty lists.
                         // The sizes must be compared before the moves on the next line, which
                         // leave both vectors in an unspecified state.
                         if (positions.size() != seconds.size()) refuse(length_error.text);
                         return spawn_operation(Operation(ctx, slave_id, std::move(positions), std::move(seconds)));
                       });
}

}  // namespace

// This one calls client_method directly because its value is an enum, and the shared helpers above
// take integers, flags or lists.
PyObject* set_force_level(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"force_level"}}};
  return client_method("PyModbusClient.set_force_level()", params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         auto level = extract_enum<orvik::ForceLevel>(objs[1], "force_level");
                         return spawn_operation(orvik::set_force_level_async(ctx, slave_id, level));
                       });
}

// The operation's address is a template argument, so pairing a name with the wrong operation of
// the same signature would still compile. Check both when copying such a wrapper.
PyObject* set_position_auto_calibration(PyObject* self, PyObject* args, PyObject* kwargs) {
  return flag_setter<"PyModbusClient.set_position_auto_calibration()", &orvik::set_position_auto_calibration_async>(
      self, args, kwargs);
}

PyObject* set_turbo_mode_enabled(PyObject* self, PyObject* args, PyObject* kwargs) {
  return flag_setter<"PyModbusClient.set_turbo_mode_enabled()", &orvik::set_turbo_mode_enabled_async>(self, args,
                                                                                                     kwargs);
}

PyObject* set_turbo_config(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"turbo_config"}}};
  return client_method("PyModbusClient.set_turbo_config()", params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         // Plain auto keeps the record as a value of its own and not as a
                         // reference into the Python object. The operation is started from that
                         // value, and the name passed along is the one in the parameter table.
                         auto turbo = record_class<orvik::TurboConfig>().copy_value(objs[1], "turbo_config");
                         return spawn_operation(orvik::set_turbo_config_async(ctx, slave_id, turbo));
                       });
}

PyObject* set_led_info(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"led_info"}}};
  return client_method("PyModbusClient.set_led_info()", params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         // As with the turbo settings, the record is held by value in a local
                         // before the operation is made from it.
                         auto led = record_class<orvik::LedInfo>().copy_value(objs[1], "led_info");
                         return spawn_operation(orvik::set_led_info_async(ctx, slave_id, led));
                       });
}

PyObject* set_finger_position(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_setter<"PyModbusClient.set_finger_position()", "position", std::uint16_t,
                       &orvik::set_finger_position_async>(self, args, kwargs);
}

// Two integers follow the finger, one more than finger_setter handles, so the conversions are
// written out.
PyObject* set_finger_position_with_millis(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 4> params{{{"slave_id"}, {"finger_id"}, {"position"}, {"milliseconds"}}};
  return client_method("PyModbusClient.set_finger_position_with_millis()", params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         const FingerId finger = finger_arg(objs[1]);
                         const auto position = arg(objs[2], "position", to_int<std::uint16_t>);
                         const auto millis = arg(objs[3], "milliseconds", to_int<std::uint16_t>);
                         // position and millis have the same type, so swapping them would compile
                         // without complaint. Their order here must match the operation's
                         // parameters.
                         return spawn_operation(
                             orvik::set_finger_position_with_millis_async(ctx, slave_id, finger, position, millis));
                       });
}

// The speed is unsigned in this method, unlike in set_finger_speed, where it is a signed 16-bit
// value. As with the millis variant, the last two arguments share a type and only their order
// tells them apart.
PyObject* set_finger_position_with_speed(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 4> params{{{"slave_id"}, {"finger_id"}, {"position"}, {"speed"}}};
  return client_method("PyModbusClient.set_finger_position_with_speed()", params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         const FingerId finger = finger_arg(objs[1]);
                         const auto position = arg(objs[2], "position", to_int<std::uint16_t>);
                         const auto speed = arg(objs[3], "speed", to_int<std::uint16_t>);
                         return spawn_operation(
                             orvik::set_finger_position_with_speed_async(ctx, slave_id, finger, position, speed));
                       });
}

// The list rule of this method depends on the firmware type (the second generation breaks down
// on any count but six), which only the operation reads under the lock; so the operation checks.
PyObject* set_finger_positions(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"positions"}}};
  return client_method("PyModbusClient.set_finger_positions()", params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         // Only the entries are converted at the call. A list of five values
                         // therefore passes this point whatever the firmware.
                         auto positions = arg(objs[1], "positions", to_int_list<std::uint16_t>);
                         return spawn_operation(orvik::set_finger_positions_async(ctx, slave_id, std::move(positions)));
                       });
}

// The durations are unsigned 16-bit values, as the positions are, because pairs_setter converts
// both lists the same way.
PyObject* set_finger_positions_and_durations(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pairs_setter<"PyModbusClient.set_finger_positions_and_durations()", "durations",
                      "Positions and durations must have the same length",
                      &orvik::set_finger_positions_and_durations_async>(self, args, kwargs);
}

PyObject* set_finger_positions_and_speeds(PyObject* self, PyObject* args, PyObject* kwargs) {
  return pairs_setter<"PyModbusClient.set_finger_positions_and_speeds()", "speeds",
                      "Positions and speeds must have the same length", &orvik::set_finger_positions_and_speeds_async>(
      self, args, kwargs);
}

PyObject* set_finger_unit_mode(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"mode"}}};
  return client_method("PyModbusClient.set_finger_unit_mode()", params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         // The mode is taken as an enum object of the FingerUnitMode class and not
                         // through the integer converters used for positions and currents.
                         auto mode = extract_enum<orvik::FingerUnitMode>(objs[1], "mode");
                         return spawn_operation(orvik::set_finger_unit_mode_async(ctx, slave_id, mode));
                       });
}

// There is no finger_id in this signature, so the value sits at objs[1] and finger_setter, which
// expects it at objs[2], does not fit.
PyObject* set_thumb_aux_lock_current(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"lock_current"}}};
  return client_method("PyModbusClient.set_thumb_aux_lock_current()", params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         const auto current = arg(objs[1], "lock_current", to_int<std::uint16_t>);
                         return spawn_operation(orvik::set_thumb_aux_lock_current_async(ctx, slave_id, current));
                       });
}

PyObject* set_finger_protect_current(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_setter<"PyModbusClient.set_finger_protect_current()", "current", std::uint16_t,
                       &orvik::set_finger_protect_current_async>(self, args, kwargs);
}

// Reads back per finger what set_finger_protect_current writes, and takes the same finger_id
// argument.
PyObject* get_finger_protect_current(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_query<"PyModbusClient.get_finger_protect_current()", &orvik::get_finger_protect_current_async>(
      self, args, kwargs);
}

PyObject* get_finger_min_position(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_query<"PyModbusClient.get_finger_min_position()", &orvik::get_finger_min_position_async>(self, args,
                                                                                                       kwargs);
}

PyObject* get_finger_max_position(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_query<"PyModbusClient.get_finger_max_position()", &orvik::get_finger_max_position_async>(self, args,
                                                                                                       kwargs);
}

PyObject* get_finger_max_current(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_query<"PyModbusClient.get_finger_max_current()", &orvik::get_finger_max_current_async>(self, args,
                                                                                                     kwargs);
}

PyObject* get_finger_max_speed(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_query<"PyModbusClient.get_finger_max_speed()", &orvik::get_finger_max_speed_async>(self, args, kwargs);
}

// The four limit setters from here on use std::uint16_t, so a limit cannot be negative even where
// the matching speed or current command can be.
PyObject* set_finger_min_position(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_setter<"PyModbusClient.set_finger_min_position()", "position", std::uint16_t,
                       &orvik::set_finger_min_position_async>(self, args, kwargs);
}

PyObject* set_finger_max_position(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_setter<"PyModbusClient.set_finger_max_position()", "position", std::uint16_t,
                       &orvik::set_finger_max_position_async>(self, args, kwargs);
}

PyObject* set_finger_max_current(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_setter<"PyModbusClient.set_finger_max_current()", "current", std::uint16_t,
                       &orvik::set_finger_max_current_async>(self, args, kwargs);
}

PyObject* set_finger_max_speed(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_setter<"PyModbusClient.set_finger_max_speed()", "speed", std::uint16_t,
                       &orvik::set_finger_max_speed_async>(self, args, kwargs);
}

// From here on the single-finger commands carry std::int16_t, so negative values get through.
// Changing the type to unsigned would shut out half of the range.
PyObject* set_finger_speed(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_setter<"PyModbusClient.set_finger_speed()", "speed", std::int16_t, &orvik::set_finger_speed_async>(
      self, args, kwargs);
}

PyObject* set_finger_current(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_setter<"PyModbusClient.set_finger_current()", "current", std::int16_t,
                       &orvik::set_finger_current_async>(self, args, kwargs);
}

PyObject* set_finger_pwm(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_setter<"PyModbusClient.set_finger_pwm()", "pwm", std::int16_t, &orvik::set_finger_pwm_async>(
      self, args, kwargs);
}

// The list name and the error prefix are separate arguments: the first is the Python keyword, the
// second appears only when the number of entries is refused. The values are signed, as in
// set_finger_speed.
PyObject* set_finger_speeds(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_list_setter<"PyModbusClient.set_finger_speeds()", "speeds", "Error setting finger speeds: ",
                            &orvik::set_finger_speeds_async>(self, args, kwargs);
}

PyObject* set_finger_currents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_list_setter<"PyModbusClient.set_finger_currents()", "currents", "Error setting finger currents: ",
                            &orvik::set_finger_currents_async>(self, args, kwargs);
}

// The entries are signed 16-bit numbers and the count is checked before anything is spawned, just
// as for the speeds and currents.
PyObject* set_finger_pwms(PyObject* self, PyObject* args, PyObject* kwargs) {
  return finger_list_setter<"PyModbusClient.set_finger_pwms()", "pwms", "Error setting finger pwms: ",
                            &orvik::set_finger_pwms_async>(self, args, kwargs);
}

}  // namespace vexa::py::motion
