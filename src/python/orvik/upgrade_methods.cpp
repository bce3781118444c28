/*
 * Gathers a Python caller's arguments into one upgrade request, and hands the resulting operation
 * and its call-off to a worker.
 */
#include "python/orvik/upgrade_methods.hpp"

#include <memory>
#include <utility>

#include "orvik/upgrade/driver.hpp"
#include "python/orvik/upgrade_reports.hpp"

namespace vexa::py {

OnWorker<void> start_dfu(modbus::SharedModbusCtx ctx, std::uint8_t slave_id, std::string dfu_file_path,
                         std::uint64_t wait_secs, Ref dfu_state_cb, Ref dfu_progress_cb) {
  orvik::DfuRequest request;
  request.slave_id = slave_id;
  request.path = std::move(dfu_file_path);
  request.wait_secs = wait_secs;
  // Created before the reporter, which shares this mark and uses it to hold back reports, final
  // states excepted, after a give-up.
  request.given_up = std::make_shared<utils::CallOffMark>();
  request.reporter = make_dfu_reporter(dfu_state_cb.get(), dfu_progress_cb.get(), slave_id, request.given_up);
  auto start = orvik::start_dfu_give_up(std::move(ctx), std::move(request), orvik::default_dfu_options());
  return on_worker(std::move(start.operation), std::move(start.call_off));
}

}  // namespace vexa::py
