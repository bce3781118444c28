#include "proto/orvik/msg_builder.hpp"

#include <string>

#include "proto/frame_format.hpp"
#include "proto/json_text.hpp"
#include "utils/crc.hpp"
#include "utils/logging.hpp"

namespace vexa::proto::orvik {

namespace {
constexpr const char* kTarget = "vexa_device_sdk::proto::orvik::msg_builder::orvik_msg_builder";
}

const MessageBuilder& hand_builder() {
  static const MessageBuilder builder = message_builder_new(MsgType::Orvik);
  return builder;
}

Result<std::vector<std::uint8_t>> encode_app_to_mtr(orvik_proto::UAppToMtr message, std::uint8_t id) {
  if (log::enabled(log::Level::Debug)) {
    auto json = request_json(message);
    VEXA_LOG(log::Level::Debug, kTarget, "encode_app_to_mtr: " + json);
  }
  const MessageBuilder& builder = hand_builder();
  const std::size_t payload_len = message.encoded_len();
  if (payload_len > kMaxPayloadLen) {
    return fail("payload of " + std::to_string(payload_len) + " bytes does not fit the length field (at most 65535)");
  }
  const std::size_t header_len = frame_layout(MsgType::Orvik).header_len;
  const std::size_t padding = word_padding(header_len, payload_len);
  std::vector<std::uint8_t> frame;
  frame.reserve(header_len + payload_len + padding + kCrc32Len);
  frame.insert(frame.end(), builder.header_prefix.begin(), builder.header_prefix.end());
  frame.push_back(id < 10 ? kMotorBoardModule : id);
  frame.push_back(kAppModule);
  frame.push_back(static_cast<std::uint8_t>(payload_len >> 8));
  frame.push_back(static_cast<std::uint8_t>(payload_len & 0xFF));
  message.encode_append(frame);
  frame.resize(frame.size() + padding, 0);
  const std::uint32_t crc = utils::crc32_words(frame);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(crc >> shift));
  return frame;
}

std::vector<std::uint8_t> encode_enter_ota_request() {
  orvik_proto::UAppToMtr message;
  message.ota_operation_request.emplace().cmd_code = orvik_proto::OtaCmd::OtacmdEnterOta;
  // Four payload bytes always fit.
  return *encode_app_to_mtr(std::move(message), kAppModule);
}

}  // namespace vexa::proto::orvik
