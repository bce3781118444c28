// The line of the listener's reports: one delivery at a time, in the order they were queued, and
// nothing left once they are delivered.
#include "ble/listener_line.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ble/callback_slots.hpp"
#include "wait_support.hpp"

namespace vexa::ble {
namespace {

// Queues three kinds of BLE report in a fixed pattern and checks that the handlers got them singly
// and in queue order. The handlers sit in process-wide slots and share one Seen record, which
// keep() fills. The test resets that record, installs the handlers, queues the reports while
// waiting at intervals for the line to empty, then removes the handlers and compares.
constexpr int kRounds = 3000;

struct Seen {
  std::mutex mutex;
  std::vector<std::string> reports;
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
};

// Allocated once and not deleted, so a handler that runs late during process exit still finds the
// record alive.
Seen& seen() {
  static auto* s = new Seen();
  return *s;
}

void keep(std::string report) {
  Seen& s = seen();
  // Counted before the mutex is taken: a second handler blocked on the lock still shows up as an
  // overlap.
  int now = ++s.running;
  int most = s.most_running.load();
  // A failed exchange reloads `most`, so the loop ends once the stored peak is at least `now`.
  while (now > most && !s.most_running.compare_exchange_weak(most, now)) {
  }
  {
    std::lock_guard lock(s.mutex);
    s.reports.push_back(std::move(report));
  }
  --s.running;
}

ScanResult result_named(const std::string& id) {
  ScanResult result;
  result.id = id;
  return result;
}

TEST(BleListenerLine, ReportsOfEveryKindAreDeliveredOneByOneInTheirOrderAndTheLineEmpties) {
  {
    std::lock_guard lock(seen().mutex);
    seen().reports.clear();
    seen().most_running = 0;
  }
  // The unary plus turns a lambda without captures into a plain function pointer, which is why the
  // handlers reach their state through seen().
  core::adapter_state_slot().replace(+[](std::uint8_t state) { keep("state " + std::to_string(state)); });
  core::scan_result_slot().replace(+[](ScanResult r) { keep("result " + r.id); });
  core::device_discovered_slot().replace(+[](ScanResult r) { keep("found " + r.id); });
  std::vector<std::string> want;
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    report_scan_result(result_named(n));
    report_adapter_state(i % 2 ? AdapterState::PoweredOn : AdapterState::PoweredOff);
    report_device_discovered(result_named(n));
    want.insert(want.end(), {"result " + n, "state " + std::to_string(i % 2 ? 1 : 2), "found " + n});
    // Within the line's bound: a scan result that waits behind too many is dropped.
    if (i % 50 == 49) {
      ASSERT_TRUE(test::eventually([&] { return listener_reports_waiting() == 0; }));
    }
  }
  ASSERT_TRUE(test::eventually([&] { return listener_reports_waiting() == 0; }));
  // The handlers go only after the line is empty, so no waiting report loses its handler.
  core::adapter_state_slot().replace(nullptr);
  core::scan_result_slot().replace(nullptr);
  core::device_discovered_slot().replace(nullptr);
  std::lock_guard lock(seen().mutex);
  EXPECT_EQ(seen().reports, want);
  EXPECT_EQ(seen().most_running.load(), 1);
}

}  // namespace
}  // namespace vexa::ble
