// PyModbusClient: touch-sensor commands and the action-sequence methods.
#include "python/orvik/touch_methods.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvik/api.hpp"
#include "orvik/operation.hpp"
#include "python/args.hpp"
#include "python/enum_class.hpp"
#include "python/errors.hpp"
#include "python/orvik/client_method.hpp"
#include "utils/logging.hpp"

namespace vexa::py {

namespace {

using modbus::SharedModbusCtx;

using BitsOperation = asio::awaitable<Result<void>> (*)(SharedModbusCtx, std::uint8_t, std::uint8_t);

// The name and the operation are template arguments, so each instantiation is a plain function
// with its own pair and the lambda needs no captures. Operation must match BitsOperation exactly:
// client, two bytes, and no result value.
template <FullName full_name, BitsOperation Operation>
PyObject* bits_command(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Positions here are the indexes into objs: "bits" is second, hence objs[1]. slave_id reaches
  // the lambda already converted.
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"bits"}}};
  return client_method(full_name.text, params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         // Converted before Operation is called, so a value that is refused starts
                         // nothing.
                         const auto bits = arg(objs[1], "bits", to_int<std::uint8_t>);
                         return spawn_operation(Operation(ctx, slave_id, bits));
                       });
}

// Op is deduced, not fixed like BitsOperation, so operations with different result types can share
// this body. The lambda captures by reference and must therefore not outlive this call.
template <class Op>
PyObject* with_action_id(const char* full_name, PyObject* self, PyObject* args, PyObject* kwargs, Op operation) {
  static constexpr std::array<Param, 2> params{{{"slave_id"}, {"action_id"}}};
  return client_method(full_name, params, self, args, kwargs,
                       [&](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         const auto action_id = extract_enum<orvik::ActionSequenceId>(objs[1], "action_id");
                         return spawn_operation(operation(ctx, slave_id, action_id));
                       });
}

// The method's own checks log at Error and raise before anything is started.
[[noreturn]] void refuse(const std::string& text) {
  // Logged first, because the raise does not return.
  VEXA_LOG(log::Level::Error, orvik::kClientTarget, text);
  raise_runtime_error(text);
}

// Every row must hold one register per slot of the hand's data window; the row count travels
// in one 16-bit register, so a longer sequence cannot be described to the hand.
std::vector<orvik::ActionRow> collect_register_records(std::vector<std::vector<std::uint16_t>> lists) {
  // Every length is checked before any row is built, so one bad row refuses the whole transfer. An
  // empty outer list passes both checks and gives an empty result.
  for (const auto& list : lists) {
    // The limit comes from ActionRow itself, but the message spells out 20, so the two have to
    // change together.
    if (list.size() != orvik::ActionRow{}.size()) refuse("Each sequence must have exactly 20 elements");
  }
  // 65535 rows still pass; 65536 are refused.
  if (lists.size() > std::numeric_limits<std::uint16_t>::max()) {
    refuse("At most 65535 sequences can be transferred, not " + std::to_string(lists.size()));
  }
  std::vector<orvik::ActionRow> rows(lists.size());
  // std::copy has no bound of its own: the length check above is what keeps each copy inside its
  // row and leaves no slot unfilled.
  for (std::size_t i = 0; i < lists.size(); ++i) std::copy(lists[i].begin(), lists[i].end(), rows[i].begin());
  return rows;
}

}  // namespace

PyObject* touch_sensor_setup(PyObject* self, PyObject* args, PyObject* kwargs) {
  return bits_command<"PyModbusClient.touch_sensor_setup()", &orvik::touch_sensor_setup_async>(self, args, kwargs);
}

PyObject* touch_sensor_reset(PyObject* self, PyObject* args, PyObject* kwargs) {
  return bits_command<"PyModbusClient.touch_sensor_reset()", &orvik::touch_sensor_reset_async>(self, args, kwargs);
}

PyObject* touch_sensor_calibrate(PyObject* self, PyObject* args, PyObject* kwargs) {
  return bits_command<"PyModbusClient.touch_sensor_calibrate()", &orvik::touch_sensor_calibrate_async>(self, args,
                                                                                                      kwargs);
}

// The operation is passed as an ordinary argument here, unlike in the three commands above, and
// with_action_id calls it once both arguments are converted.
PyObject* get_action_sequence(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_action_id("PyModbusClient.get_action_sequence()", self, args, kwargs,
                        &orvik::get_action_sequence_async);
}

PyObject* run_action_sequence(PyObject* self, PyObject* args, PyObject* kwargs) {
  return with_action_id("PyModbusClient.run_action_sequence()", self, args, kwargs,
                        &orvik::run_action_sequence_async);
}

// Arguments are handled in order: action_id, then the nested lists, then the row checks. The
// operation is created last, so a failure in any earlier step raises with nothing sent.
PyObject* transfer_action_sequence(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 3> params{{{"slave_id"}, {"action_id"}, {"sequences"}}};
  return client_method("PyModbusClient.transfer_action_sequence()", params, self, args, kwargs,
                       [](const SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         const auto action_id = extract_enum<orvik::ActionSequenceId>(objs[1], "action_id");
                         // The outer conversion walks the sequences and the inner one turns each
                         // into 16-bit values; lengths are left to collect_register_records.
                         auto lists = arg(objs[2], "sequences", [](PyObject* o) {
                           return to_list(o, [](PyObject* row) { return to_int_list<std::uint16_t>(row); });
                         });
                         auto rows = collect_register_records(std::move(lists));
                         return spawn_operation(
                             orvik::transfer_action_sequence_async(ctx, slave_id, action_id, std::move(rows)));
                       });
}

}  // namespace vexa::py
