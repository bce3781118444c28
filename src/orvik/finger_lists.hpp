// The rule for lists written one value per finger: 1 to 6 values, so that nothing lands in the
// register block after the six fingers' (a motion, LED or speed block).
#pragma once

#include <cstddef>
#include <string>

namespace vexa::orvik {

inline constexpr std::size_t kFingerCount = 6;

// Why a per-finger list of `size` values is refused, or an empty text when it is not.
inline std::string finger_list_problem(std::size_t size) {
  if (size == 0) return "empty list: give 1 to 6 values, one per finger";
  if (size > kFingerCount) {
    return std::to_string(size) + " values for 6 fingers: give 1 to 6 values, one per finger";
  }
  return {};
}

}  // namespace vexa::orvik
