// The order of one peripheral's connection states: its connects and disconnects run one after the
// other in the order they were called, and a connect's last look at the link is reported in the
// same order as the listener's report of a link that went down. The states themselves (and the
// device information) reach the user through a line of their own, outside every turn here.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ble/address.hpp"
#include "ble/enums.hpp"
#include "ble/records.hpp"
#include "utils/async_mutex.hpp"
#include "utils/call_off_mark.hpp"
#include "utils/oneshot.hpp"

namespace vexa::ble {

// The lines of one address. It lives while a call or report holds or waits for a place in them,
// and goes with the last: an address that nobody uses costs nothing.
struct AddressOrder;

// A connect's or disconnect's place in its peripheral's line, taken when the call is made, on the
// caller's thread. Declared before the ticket so that the ticket goes first. `number` counts the
// calls made for the address, this one included.
struct CallTurn {
  std::shared_ptr<AddressOrder> order;
  utils::AsyncMutex::Ticket ticket;
  std::uint64_t number = 0;
};

// A place held in one of an address's lines (`number` as the call's turn had it; 0 in the line of
// reports).
struct HeldTurn {
  std::shared_ptr<AddressOrder> order;
  utils::AsyncMutex::Guard guard;
  std::uint64_t number = 0;
};

// None for an id that is no address: such a call breaks down before it would wait.
std::optional<CallTurn> take_call_turn(const std::string& id);
asio::awaitable<HeldTurn> acquire_call_turn(CallTurn turn);

// A place in the line right behind the call `number` of `order`, as long as no call for the address
// has been made since that one; none otherwise. What that call left behind is its own to clear
// only while nobody has asked anything more of the peripheral.
std::optional<CallTurn> take_turn_after(const std::shared_ptr<AddressOrder>& order, std::uint64_t number);

// Held by a connect while it looks at the link and reports what it found, and by the listener
// while it reports the link going down.
asio::awaitable<HeldTurn> take_report_turn(const MacAddress& address);

// Counts a listener that starts; returns its number. Only the listener running when a connect
// told a change itself can still report that change.
std::uint64_t listener_started();

// The listener's report of a link that went down: never inside a connect's look and report.
// `listener` is the number the reporting listener got when it started.
asio::awaitable<void> report_link_down(MacAddress address, std::uint64_t listener);

// Set once the listener has queued the next report of the address's link going down: a call that
// takes the link down returns only then, so that its Disconnected comes before the states of any
// call made after it returned. Armed before the link is asked to go down.
std::shared_ptr<utils::OneShotEvent> watch_link_down(const std::shared_ptr<AddressOrder>& order);

// What a call reports carries the call's mark: once the call is given up, its reports still
// waiting are dropped where they would reach the user.
using Origin = std::shared_ptr<const utils::CallOffMark>;

// Queues a connection state for the user's callback and returns at once. Each address's states are
// delivered one at a time in the order they were queued, on a worker, holding nothing of ours:
// the callback may connect or disconnect and wait for it.
void report_connection_state(const MacAddress& address, ConnectionState state, Origin origin = {});

// The state a link is found in, queued as report_connection_state does unless the user is to hear
// that state last already: a link that goes down again unseen, or that a call has told of, is not
// told twice.
void report_link_state(const MacAddress& address, ConnectionState state, Origin origin = {});

// A connect that finds at its end that its link went down tells Disconnected itself, with the
// report turn held: the listener's report of that change may otherwise come only after the connect
// has returned, behind the states of a call made since. Not told twice: nothing is queued when the
// listener has told already (the event returned is then empty); otherwise the event is set once it
// has, and that report is not told, whatever the user has heard since: a call made on hearing the
// connect's Disconnected may have brought the link up again by then. Whoever keeps the address's
// lines until then keeps that knowledge.
std::shared_ptr<utils::OneShotEvent> report_link_found_down(const HeldTurn& reporting, Origin origin);

// The listener has not told within the bound of the change a connect told itself (it may have
// ended with its adapter): its next report of the link going down is told as any other.
void stop_waiting_for_the_listener(const std::shared_ptr<AddressOrder>& order,
                                   const std::shared_ptr<utils::OneShotEvent>& told);

// Queues the device information for its callback, in the same line as the address's states.
void report_device_info(const MacAddress& address, BLEDeviceInfo info, Origin origin = {});

// Queue a notification's data or battery level for its callback, in the same line. When 1024 of
// the address's events wait, the oldest notification goes, and the next delivery logs how many
// went; states and device information are never dropped.
void report_received_data(const MacAddress& address, Bytes data, Origin origin = {});
void report_battery_level(const MacAddress& address, std::uint8_t level, Origin origin = {});

// How many addresses have lines or queued states now (a snapshot, for tests).
std::size_t addresses_in_order();

}  // namespace vexa::ble
