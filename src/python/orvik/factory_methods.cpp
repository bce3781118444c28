// PyModbusClient: the factory methods. They check nothing of their own; list and text limits
// and the firmware rules belong to the operations.
#include "python/orvik/factory_methods.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orvik/api.hpp"
#include "python/args.hpp"
#include "python/enum_class.hpp"
#include "python/errors.hpp"
#include "python/orvik/client_method.hpp"

namespace vexa::py {

namespace {

using modbus::SharedModbusCtx;
using orvik::ForceLevel;

using TextOperation = asio::awaitable<Result<void>> (*)(SharedModbusCtx, std::uint8_t, std::string);
using TableWrite = asio::awaitable<Result<void>> (*)(SharedModbusCtx, std::uint8_t, ForceLevel,
                                                     std::vector<std::uint16_t>);
using TableRead = asio::awaitable<Result<std::vector<std::uint16_t>>> (*)(SharedModbusCtx, std::uint8_t, ForceLevel);

// The shared body of the methods that send one text. The operation is a template argument of an
// exact function type, so one that also takes a level, say, does not compile here.
template <FullName full_name, TextOperation Operation>
PyObject* text_write(PyObject* self, PyObject* args, PyObject* kwargs, const char* name) {
  // Built on each call, unlike the constexpr tables below, because `name` arrives at run time. A
  // local is enough: client_method parses and runs the lambda before it returns.
  const std::array<Param, 2> params{{{"slave_id"}, {name}}};
  return client_method(full_name.text, params, self, args, kwargs,
                       [name](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         // By now client_method has converted `slave_id`, so when both arguments
                         // are bad, the error is about `slave_id`.
                         auto text = arg(objs[1], name, to_text);
                         // The operation takes its context and text by value, so its coroutine
                         // owns both and can outlive this call and the Python objects.
                         return spawn_operation(Operation(ctx, slave_id, std::move(text)));
                       });
}

// Like text_write, for a list of registers stored under a force level. The caller's `name` serves
// both as the keyword and as the label in conversion errors, so the two cannot drift apart.
template <FullName full_name, TableWrite Operation>
PyObject* table_write(PyObject* self, PyObject* args, PyObject* kwargs, const char* name) {
  const std::array<Param, 3> params{{{"slave_id"}, {"level"}, {name}}};
  return client_method(full_name.text, params, self, args, kwargs,
                       [name](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         // The indexes into `objs` follow the order of `params`: 0 is `slave_id`,
                         // 1 the level, 2 the list. Moving a parameter means changing its index
                         // too.
                         const auto level = extract_enum<ForceLevel>(objs[1], "level");
                         auto values = arg(objs[2], name, to_int_list<std::uint16_t>);
                         return spawn_operation(Operation(ctx, slave_id, level, std::move(values)));
                       });
}

// The reading side of table_write: the same level argument, but no list, as the registers come
// back as the operation's result. With no name given at run time, its parameter table can be
// constexpr.
template <FullName full_name, TableRead Operation>
PyObject* table_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"level"}}};
  return client_method(full_name.text, params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         const auto level = extract_enum<ForceLevel>(objs[1], "level");
                         return spawn_operation(Operation(ctx, slave_id, level));
                       });
}

}  // namespace

// The literal "key" is the keyword that Python callers write, so changing it breaks calls that
// pass the argument by name.
PyObject* factory_set_key(PyObject* self, PyObject* args, PyObject* kwargs) {
  return text_write<"PyModbusClient.factory_set_key()", &orvik::factory_set_key_async>(self, args, kwargs, "key");
}

PyObject* factory_set_device_sn(PyObject* self, PyObject* args, PyObject* kwargs) {
  return text_write<"PyModbusClient.factory_set_device_sn()", &orvik::factory_set_device_sn_async>(self, args, kwargs,
                                                                                                    "sn");
}

// Written out because its second argument is an enum, which none of the templates above converts
// without a level.
PyObject* factory_set_sku_type(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"sku_type"}}};
  return client_method("PyModbusClient.factory_set_sku_type()", params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         const auto sku = extract_enum<orvik::SkuType>(objs[1], "sku_type");
                         return spawn_operation(orvik::factory_set_sku_type_async(ctx, slave_id, sku));
                       });
}

// Takes a list but no force level, so it does not fit table_write, whose operations need one.
PyObject* factory_set_stall_durations(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"durations"}}};
  return client_method("PyModbusClient.factory_set_stall_durations()", params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         auto durations = arg(objs[1], "durations", to_int_list<std::uint16_t>);
                         return spawn_operation(
                             orvik::factory_set_stall_durations_async(ctx, slave_id, std::move(durations)));
                       });
}

// Only the operation and the two names differ from factory_set_finger_pwms; parsing and conversion
// order are shared through table_write.
PyObject* factory_set_stall_currents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return table_write<"PyModbusClient.factory_set_stall_currents()", &orvik::factory_set_stall_currents_async>(
      self, args, kwargs, "currents");
}

PyObject* factory_set_finger_pwms(PyObject* self, PyObject* args, PyObject* kwargs) {
  return table_write<"PyModbusClient.factory_set_finger_pwms()", &orvik::factory_set_finger_pwms_async>(
      self, args, kwargs, "pwms");
}

// Takes the level that factory_set_stall_currents takes, and its result has the same 16-bit
// element type as the list written there.
PyObject* factory_get_stall_currents(PyObject* self, PyObject* args, PyObject* kwargs) {
  return table_read<"PyModbusClient.factory_get_stall_currents()", &orvik::factory_get_stall_currents_async>(
      self, args, kwargs);
}

// The counterpart of factory_set_finger_pwms, read for one level per call; reading several levels
// takes several calls.
PyObject* factory_get_finger_pwms(PyObject* self, PyObject* args, PyObject* kwargs) {
  return table_read<"PyModbusClient.factory_get_finger_pwms()", &orvik::factory_get_finger_pwms_async>(self, args,
                                                                                                      kwargs);
}

}  // namespace vexa::py
