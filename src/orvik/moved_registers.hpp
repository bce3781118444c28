// Registers that the second generation moved: each address is chosen from the firmware type of
// the moment, under the client's lock. On a second-generation hand the first generation's numbers
// are motion and speed registers, so they are never addressed there.
#pragma once

#include <cstdint>

namespace vexa::orvik {

std::uint16_t led_register();
std::uint16_t turbo_register();
// The interval and the duration, side by side. The second generation names only the interval;
// the duration sits in the register after it, as in the first generation.
std::uint16_t turbo_timing_register();
std::uint16_t auto_calibration_register();
std::uint16_t manual_calibration_register();

}  // namespace vexa::orvik
