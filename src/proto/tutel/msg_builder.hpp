// The kit's module ids, its target setting and its process-wide frame builder.
#pragma once

#include <cstdint>

#include "proto/msg_builder.hpp"

namespace vexa::proto::tutel {

// The party that sends or receives a kit frame (source and destination header bytes).
enum class TutelModuleId : std::uint8_t {
  App = 1,
  Dongle = 2,
  Sensor = 3,  // the control box instead when the kit target says so
};

// What module id 3 stands for: false the sensor, true the control box. Fixed at false for the
// life of the process; requests and decoding both read it, so they always agree.
bool tutel_target_flag();

// The kit's builder (`Tutel`), made on first use; its construction record is written once.
const MessageBuilder& tutel_builder();

}  // namespace vexa::proto::tutel
