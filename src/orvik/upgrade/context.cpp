/*
 * Passes an upgrade's state changes and progress on to the reporter its context holds; without a
 * reporter the state is still stored, while progress is dropped.
 */
#include "orvik/upgrade/context.hpp"

#include <cstdio>

#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

void set_dfu_state(DfuContext& context, DfuState state) {
  if (state == context.dfu_state) return;
  // Stored before the report, so a reporter that looks at the context sees the new state.
  context.dfu_state = state;
  if (context.reporter) context.reporter->report_state(state);
}

void trigger_dfu_progress(const DfuContext& context, float progress) {
  if (!context.reporter) return;
  VEXA_LOG(log::Level::Trace, log_target::kDeviceOta, "trigger_dfu_progress: " + progress_percent(progress));
  context.reporter->report_progress(progress);
}

std::string progress_percent(float progress) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", static_cast<double>(progress) * 100.0);
  return text;
}

}  // namespace vexa::orvik
