// Touch-sensor register blocks into records: the raw channels and the five status records.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "orvik/records.hpp"
#include "utils/error.hpp"

namespace vexa::orvik {

// The raw block is 94 input registers from GetTouchRawDataThumb; the status block 69 from
// GetThumbNormalForce1.
inline constexpr std::uint16_t kTouchRawRegisters = 94;
inline constexpr std::uint16_t kTouchStatusRegisters = 69;

// 47 channels of two registers, split 7, 11, 11, 11, 7 from the thumb. A shorter block fails with
// "invalid values length" after a Warn record with the count received.
Result<TouchRawData> touch_raw_data_from_registers(std::span<const std::uint16_t> registers);
// Thumb, index, middle, ring, pinky. A shorter block fails with
// "get_touch_sensor_status: invalid values length".
Result<std::vector<TouchSensorStatus>> touch_status_from_registers(std::span<const std::uint16_t> registers);

}  // namespace vexa::orvik
