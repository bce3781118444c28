// JSON text of decoded messages (full form and kit form) and of hand requests.
#pragma once

#include <expected>
#include <string>

#include "generated/orvik_proto.hpp"
#include "generated/tutel_proto.hpp"
#include "proto/decoded_message.hpp"
#include "proto/proto_error.hpp"

namespace vexa::proto {

// {"Orvik":{"Mtr2App":{...}}} or {"Tutel":{"Dongle2App":{...}}}. Appends to `out`; on failure
// the text appended so far is unusable (callers render into a fresh text).
std::expected<void, JsonError> serialize_json(const DecodedMessage& message, std::string& out);
// {"Dongle2App":{...}}: the form the message callback receives.
std::expected<void, JsonError> serialize_json(const TutelMessage& message, std::string& out);

// A fresh text of the full form, or the error and no text.
std::expected<std::string, JsonError> decoded_message_json(const DecodedMessage& message);
std::expected<std::string, JsonError> tutel_message_json(const TutelMessage& message);

// The JSON of a request for its builder's record; empty if it cannot be rendered.
std::string request_json(const orvik_proto::UAppToMtr& message);
std::string request_json(const tutel_proto::AppDongle& message);
std::string request_json(const tutel_proto::AppSensor& message);
std::string request_json(const tutel_proto::AppToControlBox& message);

}  // namespace vexa::proto
