// MessageStream: an asynchronous iterator over a parser's decoded messages as full-form JSON bytes.
#pragma once

#include <memory>

#include "proto/msg_parser.hpp"
#include "python/classes.hpp"
#include "utils/async_guarded.hpp"

namespace vexa::py {

// One receiver of a parser's channel, shared by the pending __anext__ calls that read it in turn.
using SharedMessageStream = std::shared_ptr<utils::AsyncGuarded<proto::ParsedMessageChannel::Receiver>>;

// Python cannot construct the class ("No constructor defined for MessageStream").
Class<SharedMessageStream>& message_stream_class();

// A new MessageStream over `parser`'s channel, subscribed now: it yields the messages published
// from here on. The module itself makes none; a receiver nobody reads would pin every message.
PyObject* make_message_stream(const proto::MessageParser& parser);

}  // namespace vexa::py
