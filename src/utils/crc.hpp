// Check values of the device links: CRC-16/MODBUS and the word-wise 32-bit CRC of "ZmVL" frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexa::utils {

// CRC-16/MODBUS: reflected polynomial 0xA001, initial value 0xFFFF, no final XOR. Modbus RTU
// sends it low byte first.
// Continues a running CRC-16/MODBUS (start from kCrc16ModbusInit).
std::uint16_t crc16_modbus_update(std::uint16_t crc, std::span<const std::uint8_t> data);
inline constexpr std::uint16_t kCrc16ModbusInit = 0xFFFF;
inline std::uint16_t crc16_modbus(std::span<const std::uint8_t> data) {
  return crc16_modbus_update(kCrc16ModbusInit, data);
}

// 32-bit CRC as the hand's microcontroller computes it in hardware: polynomial 0x04C11DB7,
// initial value 0xFFFFFFFF, no reflection, no final XOR, fed one 32-bit word at a time with the
// words read little-endian from the bytes. A trailing part word is zero-padded, as the sender
// pads its payload to whole words.
std::uint32_t crc32_words(std::span<const std::uint8_t> data);

}  // namespace vexa::utils
