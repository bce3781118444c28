#include "tutel/dispatch.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proto/decoded_debug.hpp"
#include "proto/json_text.hpp"
#include "tutel/data.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/prefetch.hpp"

namespace vexa::tutel {

namespace {

void deliver(const proto::ParsedMessage& item, const proto::TutelMessage& message, MessageSink& sink) {
  const std::string& device_id = item.device_id;
  if (!sink.wants_messages() || (item.origin && item.origin->called_off())) return;
  auto json = proto::tutel_message_json(message);
  if (!json) {
    // An empty text would reach the callback as if it were a message: report and skip instead.
    VEXA_LOG(log::Level::Error, log_target::kTutelData,
             "Failed to render message as JSON, device_id: " + device_id + ", error: " + json.error().message);
    return;
  }
  sink.deliver(device_id, *json, item.origin);
}

}  // namespace

void note_message(const proto::ParsedMessage& item) {
  if (item.message.orvik()) {
    VEXA_LOG(log::Level::Debug, log_target::kEnums, proto::received_message_text(item.device_id, item.message));
    return;
  }
  const proto::TutelMessage* kit = item.message.tutel();
  if (kit->get_if<tutel_proto::SensorApp>()) return;
  VEXA_LOG(log::Level::Info, log_target::kTutelData, "Received message: " + proto::debug_text(*kit));
}

namespace {

void route_message(const std::shared_ptr<const proto::ParsedMessage>& shared, MessageSink& sink) {
  const proto::ParsedMessage& item = *shared;
  if (item.message.orvik()) return;
  const proto::TutelMessage* kit = item.message.tutel();
  if (auto* sensor = kit->get_if<tutel_proto::SensorApp>()) {
    // The records keep the message alive: nothing is copied here. Appended unless the message's
    // start is called off, and a call-off waits for an append under way: the buffers hold nothing
    // of a start once its give-up has returned.
    int appended = 0;
    auto append = [&] { appended = append_sensor_data(std::shared_ptr<const tutel_proto::SensorApp>(shared, sensor)); };
    if (item.origin) {
      if (!item.origin->unless_called_off(append)) return;
    } else {
      append();
    }
    if (appended == 0) deliver(item, *kit, sink);
    return;
  }
  deliver(item, *kit, sink);
}

}  // namespace

void dispatch_message(const std::shared_ptr<const proto::ParsedMessage>& item, MessageSink& sink) {
  note_message(*item);
  route_message(item, sink);
}

namespace {

// Messages routed in one batch at the most: enough to spread a lock round over a burst, few enough
// that other Python threads get the interpreter lock between batches.
constexpr std::size_t kBatch = 64;

void report_lag(const utils::Lagged& lagged) {
  VEXA_LOG(log::Level::Warn, log_target::kTutelData,
           "Message dispatch fell behind, messages lost: " + std::to_string(lagged.skipped));
}

// Routes `items` in order. Each message was mostly just written on another thread, so what the
// routing reads of the messages a little further on is fetched meanwhile.
void dispatch_all(const std::vector<std::shared_ptr<const proto::ParsedMessage>>& items, MessageSink& sink) {
  constexpr std::size_t kAhead = 2;
  for (const auto& item : items) utils::prefetch_read(item.get());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i + kAhead < items.size()) {
      if (const proto::TutelMessage* kit = items[i + kAhead]->message.tutel()) {
        if (const auto* sensor = kit->get_if<tutel_proto::SensorApp>()) prefetch_sensor_data(*sensor);
      }
    }
    route_message(items[i], sink);
  }
}

}  // namespace

asio::awaitable<void> dispatch_parsed_messages(proto::ParsedMessageChannel::Receiver receiver, MessageSink& sink) {
  std::vector<std::shared_ptr<const proto::ParsedMessage>> items;
  items.reserve(kBatch);
  for (;;) {
    // Shared, not copied: the sensor records that the buffers keep point into the message.
    auto item = co_await receiver.recv_shared();
    if (!item) {
      if (const auto* lagged = std::get_if<utils::Lagged>(&item.error())) {
        report_lag(*lagged);
        continue;
      }
      co_return;  // closed: every sender is gone
    }
    // What has arrived meanwhile goes through the same batch, so a sink that takes a lock for each
    // delivery (the interpreter lock) takes it once for the lot. The batch's records are made here,
    // before it is handed over: they reach logging before the callables they tell of run. A batch
    // ends at a lag, which is reported once the messages before it are routed, as they arrived.
    // The task waits for the batch wherever the sink runs it: meanwhile the channel holds what
    // arrives, up to its capacity, and what a slow callback makes it lose is counted as a lag.
    bool closed = false;
    std::optional<utils::Lagged> lag;
    items.push_back(std::move(*item));
    while (items.size() < kBatch) {
      auto more = receiver.try_recv_shared();
      if (more) {
        items.push_back(std::move(*more));
        continue;
      }
      if (const auto* lagged = std::get_if<utils::Lagged>(&more.error())) lag = *lagged;
      closed = std::holds_alternative<utils::Closed>(more.error());
      break;
    }
    for (const auto& held : items) note_message(*held);
    const std::function<void()> deliveries = [&] {
      dispatch_all(items, sink);
      items.clear();
    };
    auto ran = asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&sink, &deliveries](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          sink.batch(deliveries,
                     [handler = std::move(handler), executor]() mutable { asio::post(executor, std::move(handler)); });
        },
        asio::use_awaitable);
    co_await std::move(ran);
    if (lag) report_lag(*lag);
    if (closed) co_return;
  }
}

namespace {

asio::awaitable<void> dispatch_holding(proto::ParsedMessageChannel::Receiver receiver, MessageSink& sink,
                                       std::shared_ptr<void> keep) {
  auto dispatch = dispatch_parsed_messages(std::move(receiver), sink);
  co_await std::move(dispatch);
}

}  // namespace

bool start_dispatch(const proto::MessageParser& parser, MessageSink& sink, const asio::any_io_executor& executor,
                    std::shared_ptr<void> keep) {
  // The task ends only when the channel closes, that is when no parser is left to start it again.
  if (!parser.claim_dispatch()) return false;
  asio::co_spawn(executor, dispatch_holding(parser.subscribe(), sink, std::move(keep)), asio::detached);
  return true;
}

}  // namespace vexa::tutel
