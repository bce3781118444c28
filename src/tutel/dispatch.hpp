// Routing of decoded messages: kit sensor data into the data buffers, every other kit message
// to a message sink as JSON, hand messages only to the log.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string_view>

#include "proto/decoded_message.hpp"
#include "proto/msg_parser.hpp"

namespace vexa::tutel {

// Where kit messages that carry no sensor data go.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // False when nobody would receive a message; it is then neither rendered nor delivered.
  virtual bool wants_messages() = 0;
  // `origin`: the give-up mark of the start whose parser published the message, if any. A message
  // of a called-off start must not reach user code; the sink asks where it hands the message over.
  virtual void deliver(std::string_view device_id, std::string_view message_json,
                       const std::shared_ptr<const utils::CallOffMark>& origin) = 0;
  // Runs `deliveries`, which takes several messages from the channel and routes them in a row, then
  // `done`, from which the dispatch task goes on. A sink whose deliveries run user code runs them
  // elsewhere (the task then waits without holding a thread) and may take a lock that each delivery
  // needs once around them all. By default both run at once, here.
  virtual void batch(const std::function<void()>& deliveries, std::move_only_function<void()> done) {
    deliveries();
    done();
  }
};

// Writes the record a received item makes, if any ("Received message: ..."). The dispatch task
// writes a batch's records before it hands the batch over, so that they come before its callables.
void note_message(const proto::ParsedMessage& item);

// Routes one received item, its record first. The item is shared read-only with any other receiver of the channel;
// the sensor records appended to the buffers share it too.
void dispatch_message(const std::shared_ptr<const proto::ParsedMessage>& item, MessageSink& sink);

// Receives until every sender of the channel is gone. A receiver that fell behind logs how many
// messages it lost and goes on with the oldest one still held.
asio::awaitable<void> dispatch_parsed_messages(proto::ParsedMessageChannel::Receiver receiver, MessageSink& sink);

// Starts the one dispatch task of `parser`'s channel on `executor`, unless this parser or one of
// its copies has started it already; returns whether this call did. The receiver is subscribed
// before it returns, so every message published afterwards reaches the task. The task holds
// `keep` (the sink, when it is the task's own) until it ends. Any thread.
bool start_dispatch(const proto::MessageParser& parser, MessageSink& sink, const asio::any_io_executor& executor,
                    std::shared_ptr<void> keep = {});

}  // namespace vexa::tutel
