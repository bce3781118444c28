// MessageParser: the Python class around the core frame parser, and the message-stream start
// shared by every class that hands a parser to a reader.
#pragma once

#include "proto/msg_parser.hpp"
#include "python/classes.hpp"

namespace vexa::py {

Class<proto::MessageParser>& message_parser_class();

// Subscribes a new receiver of `parser`'s channel and starts the dispatch task that reads it,
// then returns an awaitable that resolves to (). Messages fed after this returns are never
// missed. Throws ErrorSet without a running event loop, leaving no receiver or task behind.
PyObject* message_stream_future(const proto::MessageParser& parser);

}  // namespace vexa::py
