// Stored gestures: one row of the hand's action-data window as a record.
#pragma once

#include <cstdint>
#include <span>

#include "orvik/records.hpp"
#include "utils/error.hpp"

namespace vexa::orvik {

inline constexpr std::uint16_t kActionRowRegisters = 20;

// Index from the low byte of register 0, duration, then six positions (unsigned) and six speeds
// and six strengths (two's complement). A row shorter than 20 registers fails.
Result<ActionSequenceItem> action_item_from_registers(std::span<const std::uint16_t> row);

}  // namespace vexa::orvik
