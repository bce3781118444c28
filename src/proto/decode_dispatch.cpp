/*
 * Turns a frame payload into a typed message by choosing the message type from the source and
 * destination module ids. Both families check the ids first, so a bad pair returns an error
 * without any decoding or log record. An accepted pair goes through a thin per-family wrapper to
 * one shared template, which decodes, logs a failure and wraps the result. For the kit, the pair
 * alone does not settle the type when module 3 is involved, so a control box flag decides there.
 */
#include "proto/decode_dispatch.hpp"

#include <string>
#include <string_view>

#include "proto/byte_list.hpp"
#include "proto/tutel/msg_builder.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::proto {

namespace {

// Decodes the whole payload as M; a failure leaves the one record and no partial message.
// The message is decoded straight into its heap box: top-level messages are large (a SensorApp
// is over a kilobyte), and moving one out of a stack copy costs as much as its decoding.
template <class Wrapped, class M>
std::expected<Wrapped, ProtoError> decode_as(std::string_view path_prefix, std::span<const std::uint8_t> payload) {
  Boxed<M> box;
  auto decoded = box->merge(payload);
  if (!decoded) {
    // The text is built before the error is moved out below, and it names the type and the payload
    // but not the cause, which travels only in the returned error.
    VEXA_LOG(log::Level::Error, log_target::kEnums, [&] {
      std::string text = "Decoding error for type ";
      text.append(path_prefix).append(M::kName).append(": ");
      append_decimal_list(text, payload);
      return text;
    }());
    return std::unexpected(ProtoError(DecodingError{std::move(decoded.error())}));
  }
  // Hands over the box itself, so only a pointer moves and the decoded message stays where it is
  // on the heap.
  return Wrapped(std::move(box));
}

template <class M>
std::expected<OrvikMessage, ProtoError> orvik_as(std::span<const std::uint8_t> payload) {
  return decode_as<OrvikMessage, M>("vexa_device_sdk::generated::orvik_proto::", payload);
}

template <class M>
std::expected<TutelMessage, ProtoError> tutel_as(std::span<const std::uint8_t> payload) {
  return decode_as<TutelMessage, M>("vexa_device_sdk::generated::tutel_proto::", payload);
}

// Rejects 0, 4 to 9, 254 and 255. Passing is not enough for a destination: 10 to 253 pass here but
// match no case in the dispatch below.
bool valid_orvik_module(std::uint8_t id) { return (id >= 1 && id <= 3) || (id >= 10 && id <= 253); }

}  // namespace

std::expected<OrvikMessage, ProtoError> decode_orvik_message(std::uint8_t source, std::uint8_t destination,
                                                             std::span<const std::uint8_t> payload) {
  using namespace orvik_proto;
  // Captures the ids as received, so the error reports a motor board's own id rather than the 2 it
  // is folded to.
  auto invalid = [&] { return std::unexpected(ProtoError(InvalidModule{MsgType::Orvik, source, destination})); };
  if (!valid_orvik_module(source) || !valid_orvik_module(destination)) return invalid();
  // A motor board addressed by its own id speaks as the motor board.
  const std::uint8_t from = source >= 10 ? kOrvikMotorBoard : source;
  // Packs the pair into one int, source in the high part, so that no two pairs collide. A frame
  // from 17 to 3 becomes 2 * 256 + 3 = 515 and decodes as UMtrToApp. A module addressing itself,
  // such as 1 to 1, ends in the default.
  switch (from * 256 + destination) {
    case kOrvikMainBoard * 256 + kOrvikMotorBoard: return orvik_as<UMainToMtr>(payload);
    case kOrvikMainBoard * 256 + kOrvikApp: return orvik_as<UMainToAppStd>(payload);
    case kOrvikMotorBoard * 256 + kOrvikMainBoard: return orvik_as<UMtrToMain>(payload);
    case kOrvikMotorBoard * 256 + kOrvikApp: return orvik_as<UMtrToApp>(payload);
    case kOrvikApp * 256 + kOrvikMainBoard: return orvik_as<UAppToMainStd>(payload);
    case kOrvikApp * 256 + kOrvikMotorBoard: return orvik_as<UAppToMtr>(payload);
    default: return invalid();
  }
}

std::expected<TutelMessage, ProtoError> decode_tutel_message_for_target(std::uint8_t source, std::uint8_t destination,
                                                                        std::span<const std::uint8_t> payload,
                                                                        bool control_box) {
  using namespace tutel_proto;
  if (source < 1 || source > 3 || destination < 1 || destination > 3) {
    return std::unexpected(ProtoError(InvalidModule{MsgType::Tutel, source, destination}));
  }
  if (source == 1) {
    // The app addressing itself has an error of its own, which carries only the destination; the
    // other rejected pairs report both ids.
    if (destination == 1) return std::unexpected(ProtoError(InvalidDestinationModule{MsgType::Tutel, 1}));
    if (destination == 2) return tutel_as<AppDongle>(payload);
    return control_box ? tutel_as<AppToControlBox>(payload) : tutel_as<AppSensor>(payload);
  }
  // The source is 2 or 3 from here on, and both may speak only to the app, so 2 to 3 is rejected.
  if (destination != 1) return std::unexpected(ProtoError(InvalidModule{MsgType::Tutel, source, destination}));
  if (source == 2) return tutel_as<DongleApp>(payload);
  return control_box ? tutel_as<ControlBoxToApp>(payload) : tutel_as<SensorApp>(payload);
}

std::expected<TutelMessage, ProtoError> decode_tutel_message(std::uint8_t source, std::uint8_t destination,
                                                             std::span<const std::uint8_t> payload) {
  // The target is read only where it decides (the pairs (1, 3) and (3, 1)).
  const bool reads_target = (source == 1 && destination == 3) || (source == 3 && destination == 1);
  // The && keeps the flag from being read for other pairs. They get false, which changes nothing,
  // as their branches never look at it.
  return decode_tutel_message_for_target(source, destination, payload, reads_target && tutel::tutel_target_flag());
}

}  // namespace vexa::proto
