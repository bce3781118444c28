/*
 * Renders messages as JSON by wrapping the generated writer's object in one-key objects that name
 * the direction and, in the full form, the family. Each layer appends to the caller's text and
 * passes the first error up at once. The functions that return a string own a fresh one, so a
 * half-written text never leaves them.
 */
#include "proto/json_text.hpp"

namespace vexa::proto {

namespace {

// One message's object, by the generated JSON writer.
template <class M>
std::expected<void, JsonError> message_json(const M& message, std::string& out) {
  auto written = message.serialize_json(out);
  if (!written) return std::unexpected(JsonError{std::move(written.error().message)});
  return {};
}

// The visit supplies the direction's name and the concrete message, so one template serves both
// families.
template <class Directed>
std::expected<void, JsonError> direction_json(const Directed& message, std::string& out) {
  return message.visit([&](std::string_view direction, const auto& m) -> std::expected<void, JsonError> {
    out.append("{\"").append(direction).append("\":");
    auto written = message_json(m, out);
    // Returning here leaves the object unclosed, which is why a failed text must be thrown away.
    if (!written) return written;
    out.push_back('}');
    return {};
  });
}

}  // namespace

std::expected<void, JsonError> serialize_json(const TutelMessage& message, std::string& out) {
  return direction_json(message, out);
}

std::expected<void, JsonError> serialize_json(const DecodedMessage& message, std::string& out) {
  out.append("{\"").append(message.family_name()).append("\":");
  // A message without a tutel part is taken to hold an orvik one; that pointer is not checked.
  auto written = message.tutel() ? direction_json(*message.tutel(), out) : direction_json(*message.orvik(), out);
  if (!written) return written;
  out.push_back('}');
  return {};
}

std::expected<std::string, JsonError> decoded_message_json(const DecodedMessage& message) {
  std::string out;
  out.reserve(128);
  auto written = serialize_json(message, out);
  if (!written) return std::unexpected(std::move(written.error()));
  return out;
}

std::expected<std::string, JsonError> tutel_message_json(const TutelMessage& message) {
  std::string out;
  out.reserve(128);
  auto written = serialize_json(message, out);
  if (!written) return std::unexpected(std::move(written.error()));
  return out;
}

namespace {

template <class M>
std::string request_text(const M& message) {
  std::string out;
  out.reserve(128);
  // The error is dropped here: an empty string is the caller's only sign of failure, as a rendered
  // object has at least its braces.
  if (!message_json(message, out)) return {};
  return out;
}

}  // namespace

std::string request_json(const orvik_proto::UAppToMtr& message) { return request_text(message); }
std::string request_json(const tutel_proto::AppDongle& message) { return request_text(message); }
std::string request_json(const tutel_proto::AppSensor& message) { return request_text(message); }
std::string request_json(const tutel_proto::AppToControlBox& message) { return request_text(message); }

}  // namespace vexa::proto
