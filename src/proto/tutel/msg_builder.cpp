#include "proto/tutel/msg_builder.hpp"

namespace vexa::proto::tutel {

bool tutel_target_flag() {
  static const bool flag = false;
  return flag;
}

const MessageBuilder& tutel_builder() {
  static const MessageBuilder builder = message_builder_new(MsgType::Tutel);
  return builder;
}

}  // namespace vexa::proto::tutel
