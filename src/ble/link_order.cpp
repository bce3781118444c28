// Per-peripheral lines for connection calls and connection-state reports, and the queue that
// delivers the states.
#include "ble/link_order.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ble/callback_slots.hpp"
#include "utils/delivery_lines.hpp"
#include "utils/enum_table.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::ble {

struct AddressOrder {
  MacAddress address;
  utils::AsyncMutex calls;
  utils::AsyncMutex reports;
  // Counting a call and taking its place happen under one lock, so that a count that has not
  // moved means that nobody has taken a place since.
  std::mutex counting;
  std::uint64_t calls_made = 0;
  // Under `counting`: the calls waiting for the listener to tell the link went down.
  std::vector<std::shared_ptr<utils::OneShotEvent>> down_watchers;
  // Under `counting`, and queued under it: the last state queued while the address had lines.
  std::optional<ConnectionState> last_state;
  Origin last_origin;
  // Set once that state has reached the user's callable: a state of a call given up afterwards was
  // heard all the same, and is not told again.
  std::shared_ptr<std::atomic<bool>> last_reached;
  // Under `counting`: that state's record was written, for it or for the same state it stands in
  // for, queued before and dropped at delivery.
  bool last_noted = false;
  // Under `counting`: link-down changes that a connect has told itself and the listener running
  // then (by its number) has not reported yet, oldest first, each set when that report comes. That
  // listener's next report is of such a change, whatever the user has heard since (a call made on
  // hearing the connect's report may have brought the link up again). A listener started since
  // never reports them: they are let go.
  struct ToldByAConnect {
    std::shared_ptr<utils::OneShotEvent> told;
    std::uint64_t listener;
  };
  std::vector<ToldByAConnect> told_by_a_connect;
};

namespace {

struct ReceivedData {
  Bytes data;
};
struct BatteryLevel {
  std::uint8_t level;
};

using Event = std::variant<ConnectionState, BLEDeviceInfo, ReceivedData, BatteryLevel>;

struct Delivery {
  Event event;
  Origin origin;
  std::shared_ptr<std::atomic<bool>> reached;  // for a state
};

// A peripheral's events waiting beyond which its oldest notification goes.
constexpr std::size_t kEventsWaiting = 1024;

// Never destroyed: a ticket or guard may be held by a task that outlives exit().
struct Orders {
  std::mutex mutex;
  // An entry whose order has gone (expired) is erased by that order's deleter, unless a newer
  // order for the address has taken its place in between.
  std::map<MacAddress, std::weak_ptr<AddressOrder>> by_address;
};

Orders& orders() {
  static auto* all = new Orders();
  return *all;
}

void release_order(AddressOrder* order) {
  Orders& all = orders();
  {
    std::lock_guard lock(all.mutex);
    auto it = all.by_address.find(order->address);
    if (it != all.by_address.end() && it->second.expired()) all.by_address.erase(it);
  }
  delete order;
}

std::shared_ptr<AddressOrder> order_of(const MacAddress& address) {
  Orders& all = orders();
  std::lock_guard lock(all.mutex);
  std::weak_ptr<AddressOrder>& entry = all.by_address[address];
  if (auto order = entry.lock()) return order;
  std::shared_ptr<AddressOrder> order(new AddressOrder{address, {}, {}, {}, 0, {}, {}, {}, {}, false, {}},
                                      &release_order);
  entry = order;
  return order;
}

void run_callback(const MacAddress& address, Delivery&& item, std::size_t dropped) {
  if (dropped > 0) {
    VEXA_LOG(
        log::Level::Warn, log_target::kBleCore,
        "Callbacks of " + address_text(address) + " fell behind, notifications dropped: " + std::to_string(dropped));
  }
  core::DeliveryOrigin origin(item.origin.get(), item.reached.get());
  Event& delivery = item.event;
  if (auto* state = std::get_if<ConnectionState>(&delivery)) {
    core::run_connection_state_callback(address, *state);
  } else if (auto* info = std::get_if<BLEDeviceInfo>(&delivery)) {
    core::run_device_info_callback(address, std::move(*info));
  } else if (auto* data = std::get_if<ReceivedData>(&delivery)) {
    core::raise_received_data(address, std::move(data->data));
  } else {
    core::raise_battery_level(address, std::get<BatteryLevel>(delivery).level);
  }
}

// Each address's events, in one line per address and in the order they happened. States and device
// information are never dropped (a program that misses a state acts on a link it no longer has);
// when a callback falls far behind, the oldest notifications (data, battery levels) go.
utils::DeliveryLines<MacAddress, Delivery>& deliveries() {
  static auto* lines = new std::shared_ptr(utils::make_delivery_lines<MacAddress, Delivery>({
      .run = &run_callback,
      .around_batch = {},
      .bound = kEventsWaiting,
      .batch_size = 1,
  }));
  return **lines;
}

void queue_delivery(const MacAddress& address, Event event, Origin origin,
                    std::shared_ptr<std::atomic<bool>> reached = nullptr) {
  const bool kept = std::holds_alternative<ConnectionState>(event) || std::holds_alternative<BLEDeviceInfo>(event);
  deliveries().push(address, Delivery{std::move(event), std::move(origin), std::move(reached)},
                    kept ? utils::Fit::kKept : utils::Fit::kDroppable);
}

}  // namespace

std::optional<CallTurn> take_call_turn(const std::string& id) {
  auto address = parse_mac_address(id);
  if (!address) return std::nullopt;
  std::shared_ptr<AddressOrder> order = order_of(*address);
  std::lock_guard lock(order->counting);
  utils::AsyncMutex::Ticket ticket = order->calls.reserve();
  return CallTurn{order, std::move(ticket), ++order->calls_made};
}

asio::awaitable<HeldTurn> acquire_call_turn(CallTurn turn) {
  auto acquire = turn.ticket.acquire();
  utils::AsyncMutex::Guard guard = co_await std::move(acquire);
  co_return HeldTurn{std::move(turn.order), std::move(guard), turn.number};
}

std::optional<CallTurn> take_turn_after(const std::shared_ptr<AddressOrder>& order, std::uint64_t number) {
  std::lock_guard lock(order->counting);
  if (order->calls_made != number) return std::nullopt;
  utils::AsyncMutex::Ticket ticket = order->calls.reserve();
  return CallTurn{order, std::move(ticket), ++order->calls_made};
}

asio::awaitable<HeldTurn> take_report_turn(const MacAddress& address) {
  std::shared_ptr<AddressOrder> order = order_of(address);
  auto lock = order->reports.lock();
  utils::AsyncMutex::Guard guard = co_await std::move(lock);
  co_return HeldTurn{std::move(order), std::move(guard), 0};
}

namespace {
std::atomic<std::uint64_t> listeners_started{0};
}  // namespace

std::uint64_t listener_started() { return ++listeners_started; }

asio::awaitable<void> report_link_down(MacAddress address, std::uint64_t listener) {
  auto take = take_report_turn(address);
  HeldTurn reporting = co_await std::move(take);
  std::shared_ptr<utils::OneShotEvent> told_already;
  std::vector<std::shared_ptr<utils::OneShotEvent>> never_reported;
  {
    std::lock_guard lock(reporting.order->counting);
    auto& owed = reporting.order->told_by_a_connect;
    auto first = owed.begin();
    for (; first != owed.end() && first->listener < listener; ++first) never_reported.push_back(std::move(first->told));
    if (first != owed.end() && first->listener == listener) told_already = std::move((first++)->told);
    owed.erase(owed.begin(), first);
  }
  for (auto& told : never_reported) told->set();
  if (told_already) {
    // Not the change a disconnect waits for either: that one comes after it.
    VEXA_LOG(log::Level::Debug, log_target::kBleCore,
             "Connection state told already: " + address_text(address) + ", " +
                 std::string(enum_name(ConnectionState::Disconnected)));
    told_already->set();
    co_return;
  }
  report_link_state(address, ConnectionState::Disconnected);
  std::vector<std::shared_ptr<utils::OneShotEvent>> watchers;
  {
    std::lock_guard lock(reporting.order->counting);
    watchers.swap(reporting.order->down_watchers);
  }
  for (auto& watcher : watchers) watcher->set();
}

std::shared_ptr<utils::OneShotEvent> watch_link_down(const std::shared_ptr<AddressOrder>& order) {
  auto watcher = utils::OneShotEvent::create();
  std::lock_guard lock(order->counting);
  order->down_watchers.push_back(watcher);
  return watcher;
}

namespace {

std::shared_ptr<AddressOrder> existing_order(const MacAddress& address) {
  Orders& all = orders();
  std::lock_guard lock(all.mutex);
  auto it = all.by_address.find(address);
  return it == all.by_address.end() ? nullptr : it->second.lock();
}

// Queues the state unless `unless_told` and the user is to hear that state last already (queued
// last, by nobody since given up). True: queued. The record is written once per state the user
// hears: not for a state of a call given up already, which its delivery drops, nor again for the
// state queued in place of the same one dropped after its record was written.
bool queue_state(const MacAddress& address, ConnectionState state, Origin origin, bool unless_told) {
  const bool to_be_dropped = origin && origin->called_off();
  std::shared_ptr<AddressOrder> order = existing_order(address);
  if (!order) {
    if (!to_be_dropped) core::note_connection_state(address, state);
    queue_delivery(address, state, std::move(origin));
    return true;
  }
  bool told = false;
  {
    std::lock_guard lock(order->counting);
    const bool dropped =
        order->last_origin && order->last_origin->called_off() && !(order->last_reached && order->last_reached->load());
    told = unless_told && order->last_state == state && !dropped;
    if (!told) {
      const bool noted_already = dropped && order->last_state == state && order->last_noted;
      const bool note = !noted_already && !to_be_dropped;
      order->last_noted = note || noted_already;
      order->last_state = state;
      order->last_origin = origin;
      order->last_reached = std::make_shared<std::atomic<bool>>(false);
      // Written before the state is queued, so that it reaches logging before the callable runs.
      // A record only queues here: it calls no Python code.
      if (note) core::note_connection_state(address, state);
      queue_delivery(address, state, std::move(origin), order->last_reached);
    }
  }
  if (told) {
    VEXA_LOG(log::Level::Debug, log_target::kBleCore,
             "Connection state told already: " + address_text(address) + ", " + std::string(enum_name(state)));
    return false;
  }
  return true;
}

}  // namespace

void report_connection_state(const MacAddress& address, ConnectionState state, Origin origin) {
  queue_state(address, state, std::move(origin), false);
}

void report_link_state(const MacAddress& address, ConnectionState state, Origin origin) {
  queue_state(address, state, std::move(origin), true);
}

std::shared_ptr<utils::OneShotEvent> report_link_found_down(const HeldTurn& reporting, Origin origin) {
  // The listener reports under the same turn: it has either told this change already, or reports it
  // after the change is noted here.
  if (!queue_state(reporting.order->address, ConnectionState::Disconnected, std::move(origin), true)) return nullptr;
  auto told = utils::OneShotEvent::create();
  std::lock_guard lock(reporting.order->counting);
  reporting.order->told_by_a_connect.push_back({told, listeners_started.load()});
  return told;
}

void stop_waiting_for_the_listener(const std::shared_ptr<AddressOrder>& order,
                                   const std::shared_ptr<utils::OneShotEvent>& told) {
  std::lock_guard lock(order->counting);
  std::erase_if(order->told_by_a_connect, [&](const AddressOrder::ToldByAConnect& owed) { return owed.told == told; });
}

void report_device_info(const MacAddress& address, BLEDeviceInfo info, Origin origin) {
  queue_delivery(address, std::move(info), std::move(origin));
}

void report_received_data(const MacAddress& address, Bytes data, Origin origin) {
  queue_delivery(address, ReceivedData{std::move(data)}, std::move(origin));
}

void report_battery_level(const MacAddress& address, std::uint8_t level, Origin origin) {
  queue_delivery(address, BatteryLevel{level}, std::move(origin));
}

std::size_t addresses_in_order() {
  Orders& all = orders();
  std::lock_guard lock(all.mutex);
  std::size_t n = deliveries().busy_lines();
  for (const auto& [address, order] : all.by_address)
    if (!deliveries().busy(address)) ++n;
  return n;
}

}  // namespace vexa::ble
