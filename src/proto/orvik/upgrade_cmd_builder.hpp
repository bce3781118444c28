// The hand's firmware-upgrade command frames: 0xA5, slave, length, command, data, 8-bit sum.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "utils/error.hpp"

namespace vexa::proto::orvik {

inline constexpr std::uint8_t kDfuFrameStart = 0xA5;
inline constexpr std::size_t kDfuMaxBody = 64;   // command byte and data
inline constexpr std::size_t kDfuChunkLen = 60;  // image bytes per 0xF2 frame

inline constexpr std::uint8_t kDfuDeviceInfo = 0xF0;
inline constexpr std::uint8_t kDfuStartUpgrade = 0xF1;
inline constexpr std::uint8_t kDfuTransferData = 0xF2;
inline constexpr std::uint8_t kDfuTransferDone = 0xF3;
inline constexpr std::uint8_t kDfuExitUpgrade = 0xF4;

// The three bytes that follow the image size in a 0xF1 frame. The device firmware checks them;
// their value was not documented to us, so this is our assumption (see the README's limits).
inline constexpr std::array<std::uint8_t, 3> kStartUpgradeGuard = {0x5A, 0xA5, 0x5A};

struct DfuCommand {
  std::uint8_t command;
  std::vector<std::uint8_t> data;
};

// Fails with "DATA length exceeds 64 bytes" when command and data are more than 64 bytes.
Result<std::vector<std::uint8_t>> build_dfu_cmd(DfuCommand command, std::uint8_t slave_id);

// 0xF1 data: the low 24 bits of the image size, big-endian, then the guard bytes.
std::vector<std::uint8_t> start_upgrade_data(std::uint32_t image_size);

// 0xF2: the low 24 bits of the offset, big-endian, then the chunk (at most 60 bytes).
Result<std::vector<std::uint8_t>> dfu_cmd_transfer_data(std::uint8_t slave_id, std::uint32_t offset,
                                                        std::span<const std::uint8_t> chunk);
// 0xF3 with the image's 32-bit CRC, big-endian.
std::vector<std::uint8_t> dfu_cmd_transfer_done(std::uint8_t slave_id, std::uint32_t image_crc);
// 0xF4 with one byte.
std::vector<std::uint8_t> dfu_cmd_exit_upgrade(std::uint8_t slave_id, std::uint8_t code);

}  // namespace vexa::proto::orvik
