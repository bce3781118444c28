// Firmware image files: checked and read whole before the hand is touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace vexa::orvik {

// Which upgrade procedure an image is meant for; it decides the file's layout and limits.
enum class DfuProcedure : std::uint8_t {
  CommandFrames,  // second-generation hands: the whole file is the image
  Protobuf,       // first-generation hands: the image, then a 20-byte trailer
};

// Command frames carry sizes and offsets in 24-bit fields.
inline constexpr std::uint64_t kCommandImageMin = 61;
inline constexpr std::uint64_t kCommandImageLimit = std::uint64_t{1} << 24;  // exclusive
inline constexpr std::uint64_t kProtobufFileMin = 513;
inline constexpr std::size_t kTrailerLen = 20;

struct DfuImage {
  // What is sent to the hand: the whole file, or for the protobuf procedure its first image-size
  // bytes as the trailer gives them.
  std::vector<std::uint8_t> bytes;
  // Command frames: the word-wise CRC of the bytes; protobuf: the trailer's CRC-32.
  std::uint32_t crc32 = 0;
  // Protobuf only: the trailer's firmware version.
  std::uint16_t ota_version = 0;

  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes.size()); }
};

// Reads the image for `procedure`. Refuses a file that cannot be opened or read, one below the
// procedure's minimum, a command-frame image of 16 MiB or more, and a trailer whose image size
// exceeds the file. Logs "load_dfu_file, file_size: " at Info, and every refusal at Error as
// "Error loading ota file: " with the error (opening and size refusals first with their own
// records). The error text is the reason alone ("File size too small").
Result<DfuImage> load_dfu_file(const std::string& path, DfuProcedure procedure);

}  // namespace vexa::orvik
