// A line of reports to user callbacks, delivered one at a time in the order they were queued.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vexa::ble {

// The reports waiting in one line, guarded by its owner's mutex. The report being delivered stays
// at the front until its callback has returned: a report queued meanwhile waits behind it rather
// than starting a second delivery.
template <class Report>
using DeliveryLine = std::deque<Report>;

// Queues `report` in the line `find()` names under `mutex`. When the line was idle, `start()` runs
// after the lock to start its delivery.
template <class Report, class Find, class Start>
void queue_report(std::mutex& mutex, Find find, Report report, Start start) {
  bool idle = false;
  {
    std::lock_guard lock(mutex);
    DeliveryLine<Report>& line = find();
    idle = line.empty();
    line.push_back(std::move(report));
  }
  if (idle) start();
}

// Runs on a worker: delivers the line's reports one by one until none is left, each outside
// `mutex`. `find()` names the line under `mutex`; `emptied()` runs under it once the line is empty.
template <class Report, class Find, class Run, class Emptied>
void deliver_reports(std::mutex& mutex, Find find, Run run, Emptied emptied) {
  for (;;) {
    std::optional<Report> next;
    {
      std::lock_guard lock(mutex);
      DeliveryLine<Report>& line = find();
      next = line.front();
    }
    run(std::move(*next));
    std::lock_guard lock(mutex);
    DeliveryLine<Report>& line = find();
    line.pop_front();
    if (line.empty()) {
      emptied();
      return;
    }
  }
}

}  // namespace vexa::ble
