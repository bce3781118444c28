/*
 * Turns the raw bytes of one record into a row that starts with its sequence number. The flex and
 * AFE paths first join their byte strings, then check the total length and decode; the IMU and
 * magnetometer paths hand each byte block to check_afe_data_len, which appends to the row. A
 * length that fails its check is logged and adds no values, while what the row already holds
 * stays.
 */
#include "tutel/sample_conversions.hpp"

#include <string>

#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::tutel {

namespace {

constexpr std::size_t kFlexChannels = 6;
constexpr std::size_t kFlexFrameBytes = kFlexChannels * 2;
constexpr std::size_t kAfeSampleBytes = 3;
constexpr std::size_t kAxesBytes = 6;

void log_invalid_length(std::size_t length) {
  VEXA_LOG(log::Level::Error, log_target::kAfeHandler, "Invalid data length: " + std::to_string(length));
}

// Low byte first: FE FF gives 0xFFFE, which the signed cast turns into -2.
std::int16_t le_i16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

std::int32_t be_i24(const std::uint8_t* p) {
  // FF FF FF gives 0xFFFFFF; flipping bit 23 leaves 0x7FFFFF, and subtracting 0x800000 gives -1.
  // 00 00 01 becomes 0x800001 and comes back as 1.
  std::uint32_t u = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
  // Sign-extend from bit 23.
  return static_cast<std::int32_t>(u ^ 0x800000u) - 0x800000;
}

// Keeps the low 16 bits and reads them as signed: 32767 stays, 32768 becomes -32768, and 65536
// starts again at 0.
std::int32_t low_i16(std::uint32_t seq_num) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(seq_num & 0xFFFFu));
}

// The channel byte strings as one sequence; a single string (the usual case) is not copied.
std::span<const std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& parts,
                                     std::vector<std::uint8_t>& scratch) {
  // The result points into `parts` or `scratch`, so both must outlive it and stay unchanged. No
  // strings at all give an empty span, which passes the callers' length checks and adds no values.
  if (parts.size() == 1) return parts.front();
  scratch.clear();
  for (const auto& p : parts) scratch.insert(scratch.end(), p.begin(), p.end());
  return scratch;
}

}  // namespace

// Does not clear `out`, so imu_row can call it twice on one row. 12 bytes append 6 values; 14
// bytes leave a remainder of 2 and append none.
void check_afe_data_len(std::span<const std::uint8_t> bytes, std::vector<std::int32_t>& out) {
  if (bytes.size() % kAxesBytes != 0) {
    log_invalid_length(bytes.size());
    return;
  }
  for (std::size_t i = 0; i < bytes.size(); i += 2) out.push_back(le_i16(&bytes[i]));
}

void flex_row(const tutel_proto::FlexData& record, std::vector<double>& row) {
  row.clear();
  row.push_back(static_cast<double>(record.seq_num));
  std::vector<std::uint8_t> scratch;
  std::span<const std::uint8_t> data = joined(record.channel_adc_value, scratch);
  if (data.size() % kFlexFrameBytes != 0) {
    log_invalid_length(data.size());
    return;
  }
  const std::size_t frames = data.size() / kFlexFrameBytes;
  // Turns frame order into channel order. With two frames (24 bytes), channel 1 is read at offsets
  // 2 and 14, and its two values stand together in the row.
  for (std::size_t channel = 0; channel < kFlexChannels; ++channel) {
    for (std::size_t frame = 0; frame < frames; ++frame) {
      row.push_back(le_i16(&data[frame * kFlexFrameBytes + channel * 2]));
    }
  }
}

void afe_row(const tutel_proto::AfeData& record, std::vector<double>& row) {
  row.clear();
  row.push_back(static_cast<double>(record.seq_num));
  row.push_back(static_cast<double>(record.lead_off_bits));
  std::vector<std::uint8_t> scratch;
  std::span<const std::uint8_t> data = joined(record.channel_adc_value, scratch);
  if (data.size() % kAfeSampleBytes != 0) {
    log_invalid_length(data.size());
    return;
  }
  for (std::size_t i = 0; i < data.size(); i += kAfeSampleBytes) {
    // A count of 1000 comes out as about 48.08 microvolts.
    row.push_back(static_cast<double>(be_i24(&data[i])) * kAfeVoltsPerCount * kMicrovoltsPerVolt);
  }
}

void imu_row(const tutel_proto::ImuData& record, std::vector<std::int32_t>& row) {
  row.clear();
  row.push_back(low_i16(record.seq_num));
  check_afe_data_len(record.acc_raw_data, row);
  check_afe_data_len(record.gyro_raw_data, row);
}

void mag_row(const tutel_proto::MagData& record, std::vector<std::int32_t>& row) {
  row.clear();
  row.push_back(low_i16(record.seq_num));
  check_afe_data_len(record.mag_raw_data, row);
}

}  // namespace vexa::tutel
