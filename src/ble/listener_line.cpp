// One line for the listener's reports, delivered by one task at a time.
#include "ble/listener_line.hpp"

#include <string>
#include <utility>
#include <variant>

#include "ble/callback_slots.hpp"
#include "ble/operations.hpp"
#include "utils/delivery_lines.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::ble {

namespace {

struct Discovered {
  ScanResult result;
};

using Report = std::variant<AdapterState, ScanResult, Discovered>;

// A scan's results carry the mark of the start that began the scan.
struct Item {
  Report report;
  std::shared_ptr<const utils::CallOffMark> origin;
};

// Reports waiting beyond which the oldest scan result goes.
constexpr std::size_t kScanResultsWaiting = 256;

void run_listener_item(const std::monostate&, Item&& item, std::size_t dropped) {
  if (dropped > 0) {
    VEXA_LOG(log::Level::Warn, log_target::kBleCore,
             "Scan callbacks fell behind, scan results dropped: " + std::to_string(dropped));
  }
  core::DeliveryOrigin origin(item.origin.get());
  Report& report = item.report;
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
utils::DeliveryLines<std::monostate, Item>& line() {
  static auto* lines = new std::shared_ptr(utils::make_delivery_lines<std::monostate, Item>({
      .run = &run_listener_item,
      .around_batch = {},
      .bound = kScanResultsWaiting,
      .batch_size = 1,
  }));
  return **lines;
}

void queue(Report report, std::shared_ptr<const utils::CallOffMark> origin = {}) {
  const utils::Fit fit = std::holds_alternative<AdapterState>(report) ? utils::Fit::kKept : utils::Fit::kDroppable;
  line().push({}, Item{std::move(report), std::move(origin)}, fit);
}

}  // namespace

void report_adapter_state(AdapterState state) {
  core::note_adapter_state(state);
  queue(state);
}

void report_scan_result(ScanResult result) { queue(std::move(result), scan_origin()); }

void report_device_discovered(ScanResult result) { queue(Discovered{std::move(result)}, scan_origin()); }

std::size_t listener_reports_waiting() { return line().busy_lines(); }

}  // namespace vexa::ble
