/*
 * Builds the app's frames for the hand in one buffer, front to back: builder prefix, destination,
 * source, length, encoded message, zero padding, CRC. The length is known only once the message
 * has been appended, so its two bytes are held open and filled in later. The CRC goes on last
 * because it covers everything before it, padding included. The enter-OTA request is an ordinary
 * message sent down the same path.
 */
#include "proto/orvik/msg_builder.hpp"

#include <string>

#include "proto/frame_format.hpp"
#include "proto/json_text.hpp"
#include "utils/crc.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::proto::orvik {

namespace {}

const MessageBuilder& hand_builder() {
  static const MessageBuilder builder = message_builder_new(MsgType::Orvik);
  return builder;
}

Result<std::vector<std::uint8_t>> encode_app_to_mtr(orvik_proto::UAppToMtr message, std::uint8_t id) {
  if (log::enabled(log::Level::Debug)) {
    auto json = request_json(message);
    VEXA_LOG(log::Level::Debug, log_target::kOrvikMsgBuilder, "encode_app_to_mtr: " + json);
  }
  const MessageBuilder& builder = hand_builder();
  const std::size_t header_len = frame_layout(MsgType::Orvik).header_len;
  // Encoded first and measured after: the encoding measures the message itself, and a second
  // measure beforehand would only repeat it. Room for a usual command, so that one block does.
  std::vector<std::uint8_t> frame;
  frame.reserve(header_len + 128 + 3 + kCrc32Len);
  frame.insert(frame.end(), builder.header_prefix.begin(), builder.header_prefix.end());
  frame.push_back(id < 10 ? kMotorBoardModule : id);
  frame.push_back(kAppModule);
  const std::size_t length_at = frame.size();
  // Two zero bytes hold the place of the length. The payload length computed below is right only
  // while the prefix and these four header bytes add up to header_len.
  frame.resize(length_at + 2);
  message.encode_append(frame);
  const std::size_t payload_len = frame.size() - header_len;
  // Tested before the casts below, which would store a length of 65536 as 0.
  if (payload_len > kMaxPayloadLen) {
    return fail("payload of " + std::to_string(payload_len) + " bytes does not fit the length field (at most 65535)");
  }
  // High byte first: a 300-byte payload gives 0x01, 0x2C. The padding is added afterwards, so the
  // length does not count it.
  frame[length_at] = static_cast<std::uint8_t>(payload_len >> 8);
  frame[length_at + 1] = static_cast<std::uint8_t>(payload_len & 0xFF);
  const std::size_t padding = word_padding(header_len, payload_len);
  frame.reserve(frame.size() + padding + kCrc32Len);
  frame.resize(frame.size() + padding, 0);
  const std::uint32_t crc = utils::crc32_words(frame);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(crc >> shift));
  return frame;
}

// kAppModule is passed as the id here; being 3, below 10, it selects the motor board as
// destination.
std::vector<std::uint8_t> encode_enter_ota_request() {
  orvik_proto::UAppToMtr message;
  message.ota_operation_request.emplace().cmd_code = orvik_proto::OtaCmd::OtacmdEnterOta;
  // Four payload bytes always fit.
  return *encode_app_to_mtr(std::move(message), kAppModule);
}

}  // namespace vexa::proto::orvik
