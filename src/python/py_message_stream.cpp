#include "python/py_message_stream.hpp"

#include <string>
#include <utility>
#include <variant>

#include "proto/json_text.hpp"
#include "python/bridge.hpp"
#include "python/errors.hpp"
#include "python/py_msg_parser.hpp"
#include "python/rows.hpp"

namespace vexa::py {

namespace {

// The next message as the full form of its JSON, a lag report as RuntimeError("Lagged(n)"), the
// end of the channel as RuntimeError("Stream ended unexpectedly"). Calls made together take the
// items one at a time, in the order they reach the mutex.
asio::awaitable<Outcome> message_stream_anext_async(SharedMessageStream stream) {
  auto guard = co_await stream->mutex.lock();
  auto item = co_await stream->value.recv_shared();
  // A message of a start given up is not the stream's to hand out.
  while (item && (*item)->origin && (*item)->origin->called_off()) item = co_await stream->value.recv_shared();
  if (item) {
    auto json = proto::decoded_message_json((*item)->message);
    if (!json) co_return Outcome::failure(std::move(json.error().message));
    co_return Outcome::value([text = std::move(*json)] {
      return PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
  }
  if (const auto* lagged = std::get_if<utils::Lagged>(&item.error())) {
    co_return Outcome::failure("Lagged(" + std::to_string(lagged->skipped) + ")");
  }
  co_return Outcome::failure("Stream ended unexpectedly");
}

// No constructor, no methods: the two slots of asynchronous iteration.
ClassSpec message_stream_spec() {
  using Stream = Rows<"MessageStream", &message_stream_class>;
  ClassSpec spec = Stream::spec();
  spec.slots = Stream::async_iteration<&message_stream_anext_async>();
  return spec;
}

}  // namespace

Class<SharedMessageStream>& message_stream_class() {
  static auto* cls = new Class<SharedMessageStream>(&message_stream_spec);
  return *cls;
}

PyObject* make_message_stream(const proto::MessageParser& parser) {
  parser_made_here(parser);
  return message_stream_class().make(
      std::make_shared<utils::AsyncGuarded<proto::ParsedMessageChannel::Receiver>>(parser.subscribe()));
}

}  // namespace vexa::py
