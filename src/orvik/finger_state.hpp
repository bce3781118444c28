// The live-state block of the six motors turned into a MotorStatusData record.
#pragma once

#include <cstdint>
#include <span>

#include "orvik/records.hpp"
#include "utils/error.hpp"

namespace vexa::orvik {

// Registers from GetNowPosition on, 24 of them: six positions, speeds, currents and states.
inline constexpr std::uint16_t kMotorStatusCount = 24;

// The low byte of each register (speeds and currents as signed bytes, states clamped to Turbo);
// fewer than 24 registers is the error "get_motor_status: invalid values length, <n>", more are
// ignored.
Result<MotorStatusData> motor_status_from_registers(std::span<const std::uint16_t> registers);

}  // namespace vexa::orvik
