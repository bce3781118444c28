// Per-peripheral lines for connection calls and connection-state reports, and the queue that
// delivers the states.
#include "ble/link_order.hpp"

#include <asio/post.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "ble/callback_slots.hpp"
#include "ble/delivery_line.hpp"
#include "utils/runtime.hpp"

namespace vexa::ble {

struct AddressOrder {
  MacAddress address;
  utils::AsyncMutex calls;
  utils::AsyncMutex reports;
  // Counting a call and taking its place happen under one lock, so that a count that has not
  // moved means that nobody has taken a place since.
  std::mutex counting;
  std::uint64_t calls_made = 0;
};

namespace {

using Delivery = std::variant<ConnectionState, BLEDeviceInfo>;

// Never destroyed: a ticket or guard may be held by a task that outlives exit().
struct Orders {
  std::mutex mutex;
  // An entry whose order has gone (expired) is erased by that order's deleter, unless a newer
  // order for the address has taken its place in between.
  std::map<MacAddress, std::weak_ptr<AddressOrder>> by_address;
  // What waits for delivery, per address; an entry exists while its delivery runs.
  std::map<MacAddress, DeliveryLine<Delivery>> deliveries;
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
  std::shared_ptr<AddressOrder> order(new AddressOrder{address, {}, {}, {}, 0}, &release_order);
  entry = order;
  return order;
}

void run_callback(const MacAddress& address, Delivery delivery) {
  if (auto* state = std::get_if<ConnectionState>(&delivery)) {
    core::run_connection_state_callback(address, *state);
  } else {
    core::run_device_info_callback(address, std::get<BLEDeviceInfo>(std::move(delivery)));
  }
}

// Runs on a worker: delivers the address's events until none is left.
void deliver(MacAddress address) {
  Orders& all = orders();
  deliver_reports<Delivery>(
      all.mutex, [&]() -> DeliveryLine<Delivery>& { return all.deliveries.find(address)->second; },
      [&](Delivery delivery) { run_callback(address, std::move(delivery)); }, [&] { all.deliveries.erase(address); });
}

void queue_delivery(const MacAddress& address, Delivery delivery) {
  Orders& all = orders();
  queue_report(
      all.mutex, [&]() -> DeliveryLine<Delivery>& { return all.deliveries[address]; }, std::move(delivery),
      [&] { asio::post(utils::get_runtime()->executor(), [address] { deliver(address); }); });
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

asio::awaitable<void> report_link_down(MacAddress address) {
  auto take = take_report_turn(address);
  HeldTurn reporting = co_await std::move(take);
  report_connection_state(address, ConnectionState::Disconnected);
}

void report_connection_state(const MacAddress& address, ConnectionState state) {
  core::note_connection_state(address, state);
  queue_delivery(address, state);
}

void report_device_info(const MacAddress& address, BLEDeviceInfo info) { queue_delivery(address, std::move(info)); }

std::size_t addresses_in_order() {
  Orders& all = orders();
  std::lock_guard lock(all.mutex);
  std::size_t n = all.deliveries.size();
  for (const auto& [address, delivery] : all.by_address)
    if (!all.deliveries.contains(address)) ++n;
  return n;
}

}  // namespace vexa::ble
