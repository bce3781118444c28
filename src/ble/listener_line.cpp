// One line for the listener's reports, delivered by one task at a time.
#include "ble/listener_line.hpp"

#include <asio/post.hpp>

#include <mutex>
#include <utility>
#include <variant>

#include "ble/callback_slots.hpp"
#include "ble/delivery_line.hpp"
#include "utils/runtime.hpp"

namespace vexa::ble {

namespace {

struct Discovered {
  ScanResult result;
};

using Report = std::variant<AdapterState, ScanResult, Discovered>;

// Never destroyed: a delivery may still run while the process exits.
struct Line {
  std::mutex mutex;
  DeliveryLine<Report> reports;
};

Line& line() {
  static auto* the_line = new Line();
  return *the_line;
}

void run_callback(Report report) {
  if (auto* state = std::get_if<AdapterState>(&report)) {
    core::run_adapter_state_callback(*state);
  } else if (auto* result = std::get_if<ScanResult>(&report)) {
    core::raise_scan_result(std::move(*result));
  } else {
    core::raise_device_discovered(std::get<Discovered>(std::move(report)).result);
  }
}

// Runs on a worker until the line is empty.
void deliver() {
  Line& all = line();
  deliver_reports<Report>(
      all.mutex, [&]() -> DeliveryLine<Report>& { return all.reports; }, &run_callback, [] {});
}

void queue(Report report) {
  Line& all = line();
  queue_report(
      all.mutex, [&]() -> DeliveryLine<Report>& { return all.reports; }, std::move(report),
      [] { asio::post(utils::get_runtime()->executor(), &deliver); });
}

}  // namespace

void report_adapter_state(AdapterState state) {
  core::note_adapter_state(state);
  queue(state);
}

void report_scan_result(ScanResult result) { queue(std::move(result)); }

void report_device_discovered(ScanResult result) { queue(Discovered{std::move(result)}); }

std::size_t listener_reports_waiting() {
  Line& all = line();
  std::lock_guard lock(all.mutex);
  return all.reports.size();
}

}  // namespace vexa::ble
