// MessageParser: the Python class around the core frame parser, and the message-stream start
// shared by every class that hands a parser to a reader.
#pragma once

#include "proto/msg_parser.hpp"
#include "python/classes.hpp"

namespace vexa::py {

Class<proto::MessageParser>& message_parser_class();

// Starts the dispatch task of `parser`'s channel on the bridge runtime unless one runs already
// (one per channel, however many starts, copies or reconnects), so each message reaches the
// message callback once. Messages published after this returns are never missed. Any thread;
// needs no interpreter lock. Stream classes call it once their port is open or their connection
// is made.
void start_message_dispatch(const proto::MessageParser& parser);

// start_message_dispatch, then an awaitable that resolves to (). Throws ErrorSet without a
// running event loop, leaving no receiver or task behind.
PyObject* message_stream_future(const proto::MessageParser& parser);

// `parser`, unless a parent of this forked process made its channel: then RuntimeError, as for
// every SDK object from before the fork. Every use of a parser passes through it.
const proto::MessageParser& parser_made_here(const proto::MessageParser& parser);
proto::MessageParser& parser_made_here(proto::MessageParser& parser);

}  // namespace vexa::py
