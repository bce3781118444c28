// One line for the listener's reports, delivered by one task at a time.
#include "ble/listener_line.hpp"

#include <asio/post.hpp>

#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "ble/callback_slots.hpp"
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
  // The report being delivered stays at the front until its callback has returned: a report
  // queued meanwhile waits behind it rather than starting a second delivery.
  std::deque<Report> reports;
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
  for (;;) {
    Report next;
    {
      std::lock_guard lock(all.mutex);
      next = all.reports.front();
    }
    run_callback(std::move(next));
    std::lock_guard lock(all.mutex);
    all.reports.pop_front();
    if (all.reports.empty()) return;
  }
}

void queue(Report report) {
  Line& all = line();
  bool first = false;
  {
    std::lock_guard lock(all.mutex);
    first = all.reports.empty();
    all.reports.push_back(std::move(report));
  }
  if (first) asio::post(utils::get_runtime()->executor(), &deliver);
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
