/*
 * Turns the app's kit messages into framed requests through one shared template: log, encode,
 * frame, then pair the bytes with the message's id. The public functions differ only in message
 * type, log text and destination. No id is assigned here, so the caller has to set msg_id before
 * encoding.
 */
#include "proto/tutel/msg_builder.hpp"

#include <string>
#include <string_view>

#include "proto/json_text.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::proto::tutel {

namespace {

template <class M>
Result<TutelRequest> frame_request(const M& message, std::string_view log_text, TutelModuleId destination) {
  // The JSON is rendered only for a record that passes.
  VEXA_LOG(log::Level::Info, log_target::kTutelMsgBuilder, std::string(log_text) + request_json(message));
  auto frame = build_message(tutel_builder(), message.encode(), static_cast<std::uint8_t>(destination));
  // A framing error is passed on before the frame is dereferenced below, so no request is returned
  // without its bytes.
  if (!frame) return std::unexpected(std::move(frame.error()));
  return TutelRequest{message.msg_id, std::move(*frame)};
}

}  // namespace

bool tutel_target_flag() {
  static const bool flag = false;
  return flag;
}

const MessageBuilder& tutel_builder() {
  // A function-local static: the first call builds it, even when several threads arrive together,
  // and later calls share it.
  static const MessageBuilder builder = message_builder_new(MsgType::Tutel);
  return builder;
}

Result<TutelRequest> encode_app_to_dongle(const tutel_proto::AppDongle& message) {
  return frame_request(message, "encode_app_to_dongle, msg: ", TutelModuleId::Dongle);
}

Result<TutelRequest> encode_app_to_sensor(const tutel_proto::AppSensor& message) {
  return frame_request(message, "encode_app_to_sensor, ", TutelModuleId::Sensor);
}

Result<TutelRequest> encode_app_to_mcu(const tutel_proto::AppToControlBox& message) {
  // The control box has no module id of its own, so this goes to module 3 like a sensor request.
  return frame_request(message, "encode_app_to_mcu, msg: ", TutelModuleId::Sensor);
}

}  // namespace vexa::proto::tutel
