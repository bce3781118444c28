// Conversions of the kit's raw sensor records into rows of numbers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "generated/tutel_proto.hpp"

namespace vexa::tutel {

// One AFE count in microvolts: the ADC step in volts, then the scale to microvolts.
inline constexpr double kAfeVoltsPerCount = 4.8081085850527186e-08;
inline constexpr double kMicrovoltsPerVolt = 1000000.0;

// Each function clears `row` and fills it; rows are built into a caller's vector so that a
// reader converting many records reuses one allocation. A length that does not fit the layout
// logs Error "Invalid data length: <n>" and leaves out the values it would have given.

// Three 16-bit axes: a length that is a multiple of 6 gives length / 2 signed little-endian
// values, appended to `out`.
void check_afe_data_len(std::span<const std::uint8_t> bytes, std::vector<std::int32_t>& out);

// seq_num, then per channel 0..5 that channel's value from every 12-byte frame.
void flex_row(const tutel_proto::FlexData& record, std::vector<double>& row);
// seq_num, lead_off_bits, then one value per signed 24-bit big-endian sample.
void afe_row(const tutel_proto::AfeData& record, std::vector<double>& row);
// seq_num as signed 16 bits, then the accelerometer values, then the gyroscope values.
void imu_row(const tutel_proto::ImuData& record, std::vector<std::int32_t>& row);
// seq_num as signed 16 bits, then the magnetometer values.
void mag_row(const tutel_proto::MagData& record, std::vector<std::int32_t>& row);

}  // namespace vexa::tutel
