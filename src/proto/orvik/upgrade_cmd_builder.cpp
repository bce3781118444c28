/*
 * Assembles the upgrade commands as byte vectors. build_dfu_cmd adds the framing and the sum, and
 * the transfer and exit helpers lay out their data and hand it over. start_upgrade_data is the
 * exception: it returns bare data, which still has to go through build_dfu_cmd with its command
 * byte. Multi-byte numbers are written high byte first.
 */
#include "proto/orvik/upgrade_cmd_builder.hpp"

namespace vexa::proto::orvik {

Result<std::vector<std::uint8_t>> build_dfu_cmd(DfuCommand command, std::uint8_t slave_id) {
  // The length byte counts the command as well as the data. A 60-byte chunk with its 3 offset
  // bytes gives 64, which just fits; 61 image bytes would give 65 and fail.
  const std::size_t n = 1 + command.data.size();
  if (n > kDfuMaxBody) return fail("DATA length exceeds 64 bytes");
  std::vector<std::uint8_t> frame;
  // The four extra bytes are start, slave, length and sum.
  frame.reserve(n + 4);
  frame.push_back(kDfuFrameStart);
  frame.push_back(slave_id);
  frame.push_back(static_cast<std::uint8_t>(n));
  frame.push_back(command.command);
  frame.insert(frame.end(), command.data.begin(), command.data.end());
  // The sum runs over all bytes so far, the start byte included, and keeps the low 8 bits. Exit
  // with slave 2 and code 0 is A5 02 02 F4 00, which adds up to 413 and ends in 0x9D.
  std::uint8_t sum = 0;
  for (std::uint8_t b : frame) sum = static_cast<std::uint8_t>(sum + b);
  frame.push_back(sum);
  return frame;
}

namespace {

// The top byte is dropped without an error: 0x01020304 is written as 02 03 04, so only values
// below 16777216 survive whole.
void put24(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 16));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

std::vector<std::uint8_t> start_upgrade_data(std::uint32_t image_size) {
  std::vector<std::uint8_t> data;
  put24(data, image_size);
  data.insert(data.end(), kStartUpgradeGuard.begin(), kStartUpgradeGuard.end());
  return data;
}

Result<std::vector<std::uint8_t>> dfu_cmd_transfer_data(std::uint8_t slave_id, std::uint32_t offset,
                                                        std::span<const std::uint8_t> chunk) {
  std::vector<std::uint8_t> data;
  data.reserve(3 + chunk.size());
  put24(data, offset);
  data.insert(data.end(), chunk.begin(), chunk.end());
  return build_dfu_cmd({kDfuTransferData, std::move(data)}, slave_id);
}

std::vector<std::uint8_t> dfu_cmd_transfer_done(std::uint8_t slave_id, std::uint32_t image_crc) {
  std::vector<std::uint8_t> data{static_cast<std::uint8_t>(image_crc >> 24), static_cast<std::uint8_t>(image_crc >> 16),
                                 static_cast<std::uint8_t>(image_crc >> 8), static_cast<std::uint8_t>(image_crc)};
  // Four data bytes make a body of 5, far below the limit, so the result is dereferenced without a
  // check.
  return *build_dfu_cmd({kDfuTransferDone, std::move(data)}, slave_id);
}

std::vector<std::uint8_t> dfu_cmd_exit_upgrade(std::uint8_t slave_id, std::uint8_t code) {
  return *build_dfu_cmd({kDfuExitUpgrade, {code}}, slave_id);
}

}  // namespace vexa::proto::orvik
