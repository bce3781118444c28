/*
 * Applies the hand client's limits on argument sizes and turns a broken one into a logged
 * RuntimeError. An empty problem text means that the size is accepted.
 */
#include "python/orvik/client_checks.hpp"

#include <algorithm>

#include "orvik/finger_lists.hpp"
#include "orvik/operation.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::py {

void refuse(const std::string& text) {
  VEXA_LOG(log::Level::Error, log_target::kHandClient, text);
  raise_runtime_error(text);
}

void check_finger_list(std::size_t size, std::string_view error_text) {
  if (auto problem = orvik::finger_list_problem(size); !problem.empty()) refuse(std::string(error_text) + problem);
}

std::vector<orvik::ActionRow> to_action_rows(PyObject* obj) {
  const auto lists = to_list(obj, [](PyObject* row) { return to_int_list<std::uint16_t>(row); });
  for (const auto& list : lists) {
    if (list.size() != orvik::ActionRow{}.size()) refuse("Each sequence must have exactly 20 elements");
  }
  // Tested after the row lengths, so an input that breaks both rules reports the length. An empty
  // input passes and gives no rows.
  if (lists.size() > orvik::kMaxActionRows) {
    refuse("At most " + std::to_string(orvik::kMaxActionRows) + " sequences can be transferred, not " +
           std::to_string(lists.size()));
  }
  std::vector<orvik::ActionRow> rows(lists.size());
  // The length check above makes this copy fit: each list fills its fixed-size row exactly.
  for (std::size_t i = 0; i < lists.size(); ++i) std::copy(lists[i].begin(), lists[i].end(), rows[i].begin());
  return rows;
}

}  // namespace vexa::py
