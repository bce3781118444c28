// Debug text of decoded messages for log records: Orvik(Mtr2App(UMtrToApp { ... })).
#pragma once

#include <string>
#include <string_view>

#include "proto/decoded_message.hpp"
#include "wire/text.hpp"

namespace vexa::proto {

// The family word, "(", the direction text, ")".
void fmt_debug(wire::DebugWriter& w, const DecodedMessage& message);
// The direction name, "(", the message's text, ")"; also used alone (kit messages' Info record).
void fmt_debug(wire::DebugWriter& w, const OrvikMessage& message);
void fmt_debug(wire::DebugWriter& w, const TutelMessage& message);

std::string debug_text(const DecodedMessage& message, wire::DebugOptions options = {});
std::string debug_text(const TutelMessage& message, wire::DebugOptions options = {});
std::string debug_text(const OrvikMessage& message, wire::DebugOptions options = {});

// The dispatch task's record of a hand message: "Received message, device_id: " + the device id
// as a debug string literal (quoted, with quote, backslash and unprintables escaped) +
// ", message: " + the message's debug text.
std::string received_message_text(std::string_view device_id, const DecodedMessage& message);

}  // namespace vexa::proto
