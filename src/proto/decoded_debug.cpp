/*
 * Builds the log text of decoded messages by nesting wraps in a debug writer: the family outside,
 * the direction inside it, then the message's own fields. The string functions set up a writer
 * over a string and run the same overloads, so a message reads alike alone and inside a family
 * wrap.
 */
#include "proto/decoded_debug.hpp"

namespace vexa::proto {

namespace {

template <class Directed>
void direction_debug(wire::DebugWriter& w, const Directed& message) {
  message.visit([&](std::string_view direction, const auto& m) {
    w.begin_wrap(direction);
    m.fmt_debug(w);
    w.end_wrap();
  });
}

template <class T>
std::string render(const T& message, wire::DebugOptions options) {
  std::string out;
  wire::DebugWriter w(out, options);
  // Overload resolution on T decides whether the family wrap appears: a DecodedMessage gets it, a
  // bare hand or kit message starts at its direction.
  fmt_debug(w, message);
  return out;
}

}  // namespace

void fmt_debug(wire::DebugWriter& w, const OrvikMessage& message) { direction_debug(w, message); }
void fmt_debug(wire::DebugWriter& w, const TutelMessage& message) { direction_debug(w, message); }

void fmt_debug(wire::DebugWriter& w, const DecodedMessage& message) {
  w.begin_wrap(message.family_name());
  if (const auto* t = message.tutel()) {
    fmt_debug(w, *t);
  } else {
    // There are only two families, so a null tutel() means orvik() is set and can be dereferenced
    // unchecked.
    fmt_debug(w, *message.orvik());
  }
  w.end_wrap();
}

std::string debug_text(const DecodedMessage& message, wire::DebugOptions options) { return render(message, options); }
std::string debug_text(const TutelMessage& message, wire::DebugOptions options) { return render(message, options); }
std::string debug_text(const OrvikMessage& message, wire::DebugOptions options) { return render(message, options); }

std::string received_message_text(std::string_view device_id, const DecodedMessage& message) {
  std::string out = "Received message, device_id: ";
  wire::append_debug_string(out, device_id);
  out.append(", message: ");
  wire::DebugWriter w(out);
  fmt_debug(w, message);
  return out;
}

}  // namespace vexa::proto
