// Debug text of decoded messages for log records: Orvik(Mtr2App(UMtrToApp { ... })).
#pragma once

#include <string>

#include "generated/text.hpp"
#include "proto/decoded_message.hpp"

namespace vexa::proto {

// The family word, "(", the direction text, ")".
void fmt_debug(wire::DebugWriter& w, const DecodedMessage& message);
// The direction name, "(", the message's text, ")"; also used alone (kit messages' Info record).
void fmt_debug(wire::DebugWriter& w, const OrvikMessage& message);
void fmt_debug(wire::DebugWriter& w, const TutelMessage& message);

std::string debug_text(const DecodedMessage& message, wire::DebugOptions options = {});
std::string debug_text(const TutelMessage& message, wire::DebugOptions options = {});
std::string debug_text(const OrvikMessage& message, wire::DebugOptions options = {});

}  // namespace vexa::proto
