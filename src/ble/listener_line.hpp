// The listener's reports to the user's adapter-state, scan-result and device-discovered callbacks.
// The listener only queues them: it goes on with the next event while a callback runs, so a
// callback may call the SDK and wait for what the listener has yet to see.
#pragma once

#include <cstddef>

#include "ble/central.hpp"
#include "ble/records.hpp"

namespace vexa::ble {

// Each queues its report and returns at once. The reports are delivered one at a time in the order
// they were queued, on a worker, holding nothing of ours. When 256 wait, the oldest scan result or
// discovery goes, and the next delivery logs how many went; adapter states are never dropped.
void report_adapter_state(AdapterState state);
void report_scan_result(ScanResult result);
void report_device_discovered(ScanResult result);

// Nonzero while reports wait or are being delivered (a snapshot, for tests).
std::size_t listener_reports_waiting();

}  // namespace vexa::ble
