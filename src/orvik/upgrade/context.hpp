// What an upgrade reports and how: its state, its progress, and where the reports go.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "orvik/enums.hpp"
#include "utils/log_targets.hpp"

namespace vexa::orvik {

// Receives an upgrade's reports in the order they are made. Calls come from the upgrade's task,
// possibly under the record's lock: they must not block.
class DfuReporter {
 public:
  virtual ~DfuReporter() = default;
  virtual void report_state(DfuState state) = 0;
  // The fraction of the image sent, 0.0 to 1.0.
  virtual void report_progress(float progress) = 0;
};

// The reporting context of one slave's upgrades.
struct DfuContext {
  std::shared_ptr<DfuReporter> reporter;   // empty: nothing is reported
  std::uint32_t last_offset = 0xFFFFFFFF;  // the protobuf procedure's offset being served
  DfuState dfu_state = DfuState::Idle;
};

// Stores `state` and reports it, unless it is the state already stored. The caller holds the
// context exclusively.
void set_dfu_state(DfuContext& context, DfuState state);
// Reports `progress`, equal values included.
void trigger_dfu_progress(const DfuContext& context, float progress);

// "12.34%": the progress times 100 with two decimals.
std::string progress_percent(float progress);

// True for the states in which an upgrade has ended (or none began).
constexpr bool is_final(DfuState state) {
  return state == DfuState::Idle || state == DfuState::Completed || state == DfuState::Aborted;
}

}  // namespace vexa::orvik
