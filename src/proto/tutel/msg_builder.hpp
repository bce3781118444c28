// The kit's module ids, its target setting, its process-wide frame builder and the framing of
// the app's requests to the dongle, the sensor and the control box.
#pragma once

#include <cstdint>
#include <vector>

#include "generated/tutel_proto.hpp"
#include "proto/msg_builder.hpp"
#include "utils/error.hpp"

namespace vexa::proto::tutel {

// The party that sends or receives a kit frame (source and destination header bytes).
enum class TutelModuleId : std::uint8_t {
  App = 1,
  Dongle = 2,
  Sensor = 3,  // the control box instead when the kit target says so
};

// What module id 3 stands for when a frame is decoded: false the sensor, true the control box.
// Fixed at false for the life of the process, which is why every request to module 3 is built as
// a sensor request.
bool tutel_target_flag();

// The kit's builder (`Tutel`), made on first use; its construction record is written once.
const MessageBuilder& tutel_builder();

// A framed request: the message id it carries and the bytes for the wire.
struct TutelRequest {
  std::uint32_t msg_id = 0;
  std::vector<std::uint8_t> frame;
};

// Each writes its Info record (the operation's text and the message's JSON, or the text alone
// when the JSON cannot be rendered), encodes the message and frames it from the app to the
// dongle (2) or to module 3. Fails only for an encoding longer than the 16-bit length field
// holds, which no request of the kit's device class comes near.
Result<TutelRequest> encode_app_to_dongle(const tutel_proto::AppDongle& message);
Result<TutelRequest> encode_app_to_sensor(const tutel_proto::AppSensor& message);
Result<TutelRequest> encode_app_to_mcu(const tutel_proto::AppToControlBox& message);

}  // namespace vexa::proto::tutel
