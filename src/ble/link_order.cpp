// Per-peripheral lines for connection calls and connection-state reports.
#include "ble/link_order.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "ble/callback_slots.hpp"

namespace vexa::ble {

namespace {

struct AddressOrder {
  utils::AsyncMutex calls;
  utils::AsyncMutex reports;
};

// Entries are never removed and the map never destroyed: a ticket or guard may be held by a task
// that outlives exit(), and a process connects to few peripherals.
AddressOrder& order_of(const MacAddress& address) {
  static auto* mutex = new std::mutex();
  static auto* orders = new std::map<MacAddress, std::unique_ptr<AddressOrder>>();
  std::lock_guard lock(*mutex);
  std::unique_ptr<AddressOrder>& order = (*orders)[address];
  if (!order) order = std::make_unique<AddressOrder>();
  return *order;
}

}  // namespace

CallTurn take_call_turn(const std::string& id) {
  auto address = parse_mac_address(id);
  if (!address) return std::nullopt;
  return order_of(*address).calls.reserve();
}

utils::AsyncMutex& report_order(const MacAddress& address) { return order_of(address).reports; }

asio::awaitable<void> report_link_down(MacAddress address) {
  auto lock = report_order(address).lock();
  utils::AsyncMutex::Guard reporting = co_await std::move(lock);
  core::run_connection_state_callback(address, ConnectionState::Disconnected);
}

}  // namespace vexa::ble
