// Kit sensor frames that carry flex data alone, the bulk of a flex stream: decoded into parsed
// messages that are recycled once their last holder lets go, rather than built and freed per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "proto/decoded_message.hpp"

namespace vexa::proto {

// The kit message of a frame from the sensor to the app (`source` 3, `destination` 1) whose
// payload is one flex_data field holding only error, seq_num and channel_adc_value fields, as a
// parsed message for `device_id`; equal to what the general decoding gives for that payload.
// Null for any other frame, which the general decoding reads (and reports when it fails).
// Any thread; the message may be released on any thread.
std::shared_ptr<const ParsedMessage> decode_flex_sensor_message(std::string_view device_id, std::uint8_t source,
                                                                std::uint8_t destination,
                                                                std::span<const std::uint8_t> payload,
                                                                std::shared_ptr<const utils::CallOffMark> origin = {});

// Recycled messages waiting for their next frame, in the shared pool and among those this thread
// took from it (a snapshot, for tests).
std::size_t idle_flex_sensor_messages();

}  // namespace vexa::proto
