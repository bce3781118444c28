// One line for the listener's reports, delivered by one task at a time.
#include "ble/listener_line.hpp"

#include <string>
#include <utility>
#include <variant>

#include "ble/callback_slots.hpp"
#include "utils/delivery_lines.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::ble {

namespace {

struct Discovered {
  ScanResult result;
};

using Report = std::variant<AdapterState, ScanResult, Discovered>;

// Reports waiting beyond which the oldest scan result goes.
constexpr std::size_t kScanResultsWaiting = 256;

void run_callback(const std::monostate&, Report&& report, std::size_t dropped) {
  if (dropped > 0) {
    VEXA_LOG(log::Level::Warn, log_target::kBleCore,
             "Scan callbacks fell behind, scan results dropped: " + std::to_string(dropped));
  }
  if (auto* state = std::get_if<AdapterState>(&report)) {
    core::run_adapter_state_callback(*state);
  } else if (auto* result = std::get_if<ScanResult>(&report)) {
    core::raise_scan_result(std::move(*result));
  } else {
    core::raise_device_discovered(std::get<Discovered>(std::move(report)).result);
  }
}

// One line for all the listener's reports. A scan callback that falls behind loses the oldest
// results it has yet to see (they come again with the next advertisement); adapter states are kept.
utils::DeliveryLines<std::monostate, Report>& line() {
  static auto* lines = new std::shared_ptr(utils::make_delivery_lines<std::monostate, Report>({
      .run = &run_callback,
      .around_batch = {},
      .bound = kScanResultsWaiting,
      .batch_size = 1,
  }));
  return **lines;
}

void queue(Report report) {
  const utils::Fit fit = std::holds_alternative<AdapterState>(report) ? utils::Fit::kKept : utils::Fit::kDroppable;
  line().push({}, std::move(report), fit);
}

}  // namespace

void report_adapter_state(AdapterState state) {
  core::note_adapter_state(state);
  queue(state);
}

void report_scan_result(ScanResult result) { queue(std::move(result)); }

void report_device_discovered(ScanResult result) { queue(Discovered{std::move(result)}); }

std::size_t listener_reports_waiting() { return line().busy_lines(); }

}  // namespace vexa::ble
