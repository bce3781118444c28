// PyModbusClient.start_dfu: converts its arguments, wraps the two callables in one reporter, and
// hands the upgrade's start to the bridge.
#include "python/orvik/dfu_methods.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "orvik/device_ota.hpp"
#include "python/args.hpp"
#include "python/orvik/client_method.hpp"
#include "python/orvik/dfu_reports.hpp"

namespace vexa::py {

PyObject* start_dfu(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr std::array<Param, 5> params{
      {{"slave_id"}, {"dfu_file_path"}, {"wait_secs"}, {"dfu_state_cb"}, {"dfu_progress_cb"}}};
  return client_method("PyModbusClient.start_dfu()", params, self, args, kwargs,
                       [](const modbus::SharedModbusCtx& ctx, std::uint8_t slave_id, const auto& objs) {
                         orvik::DfuRequest request;
                         request.slave_id = slave_id;
                         request.path = arg(objs[1], "dfu_file_path", to_text);
                         request.wait_secs = arg(objs[2], "wait_secs", to_int<std::uint64_t>);
                         request.reporter = make_dfu_reporter(objs[3], objs[4], slave_id);
                         // The start reads the image file and closes and opens ports: all of it on
                         // a worker, never on the event loop's thread.
                         return spawn_operation(
                             orvik::start_dfu_async(ctx, std::move(request), orvik::default_dfu_options()),
                             StartOn::Worker);
                       });
}

}  // namespace vexa::py
