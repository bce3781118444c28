/*
 * Makes the header start for one family and wraps payloads in version-2 frames. A builder fixes
 * the prefix, version and last header byte; build_message adds length, modules, payload and check
 * value in the order MessageParser reads them back. It tests the builder's version, not its type,
 * so Halvec and Tutel builders both work.
 */
#include "proto/msg_builder.hpp"

#include <string>

#include "proto/byte_list.hpp"
#include "proto/frame_format.hpp"
#include "utils/crc.hpp"
#include "utils/enum_table.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::proto {

namespace {

std::string hex_number(unsigned value) {
  char text[8];
  const int n = std::snprintf(text, sizeof text, "%x", value);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace

MessageBuilder message_builder_new(MsgType type) {
  MessageBuilder builder{{}, type, 0, 0};
  if (type == MsgType::Halvec || type == MsgType::Tutel) {
    builder.header_prefix = {'Q', 'X', 'V', 'T', 0x02, static_cast<std::uint8_t>(type)};
    builder.header_version = 2;
  } else {
    builder.header_prefix = {'Z', 'm', 'V', 'L'};
    builder.header_version = 0;
  }
  // A "ZmVL" builder speaks for the hand whatever it was made for.
  const unsigned project_id = builder.header_version == 2 ? static_cast<unsigned>(type) : 10U;
  // A builder made for Quorin, say, is logged under that name but with project ID 0xa and the
  // "ZmVL" prefix.
  VEXA_LOG(log::Level::Debug, log_target::kMsgBuilder,
           "BuilderType: " + std::string(enum_name(type)) + ", Project ID: 0x" + hex_number(project_id) +
               ", Header version: " + std::to_string(builder.header_version) +
               ", header_prefix: " + short_hex_list(builder.header_prefix));
  return builder;
}

Result<std::vector<std::uint8_t>> build_message(const MessageBuilder& builder, std::span<const std::uint8_t> payload,
                                                std::uint8_t destination) {
  // A version-0 header orders its fields differently and ends in another CRC, so the layout below
  // would not fit it.
  if (builder.header_version != 2) return fail("build_message needs a header version 2 builder");
  if (payload.size() > kMaxPayloadLen) {
    return fail("payload of " + std::to_string(payload.size()) +
                " bytes does not fit the length field (at most 65535)");
  }
  std::vector<std::uint8_t> frame;
  // The 5 counts two length bytes, two module bytes and the extra byte.
  frame.reserve(builder.header_prefix.size() + 5 + payload.size() + kCrc16Len);
  frame.insert(frame.end(), builder.header_prefix.begin(), builder.header_prefix.end());
  // Low byte first, payload only: 300 bytes (0x012C) are written as 2C 01, and the whole frame is
  // 11 + 300 + 2 = 313 bytes.
  frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  frame.push_back(kTutelAppModule);
  frame.push_back(destination);
  frame.push_back(builder.extra_byte);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Computed before its own two bytes are appended, so it covers exactly the header and payload,
  // as the parser's check does.
  const std::uint16_t crc = utils::crc16_modbus(frame);
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

}  // namespace vexa::proto
