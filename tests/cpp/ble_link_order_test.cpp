// The per-address lines of connection calls and reports, and the delivery of connection states.
#include "ble/link_order.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/callback_slots.hpp"
#include "run_coroutine.hpp"
#include "wait_support.hpp"

namespace vexa::ble {
namespace {

constexpr int kAddresses = 10000;

std::string address_text_of(int i) {
  char text[18];
  std::snprintf(text, sizeof text, "10:20:30:%02X:%02X:%02X", (i >> 16) & 0xff, (i >> 8) & 0xff, i & 0xff);
  return text;
}

MacAddress address_of(int i) { return *parse_mac_address(address_text_of(i)); }

// A turn taken to its end on the test's own context (a coroutine's result there must have a
// default value).
std::optional<HeldTurn> hold(asio::io_context& io, asio::awaitable<HeldTurn> turn) {
  auto wrap = [](asio::awaitable<HeldTurn> t) -> asio::awaitable<std::optional<HeldTurn>> {
    HeldTurn held = co_await std::move(t);
    co_return std::optional<HeldTurn>(std::move(held));
  };
  return test::run(io, wrap(std::move(turn)));
}

TEST(BleLinkOrder, AnAddressCostsNothingOnceNoCallHoldsOrWaitsForIt) {
  const std::size_t before = addresses_in_order();
  {
    std::vector<CallTurn> turns;
    for (int i = 0; i < kAddresses; ++i) turns.push_back(*take_call_turn(address_text_of(i)));
    EXPECT_EQ(addresses_in_order(), before + kAddresses);
  }
  EXPECT_EQ(addresses_in_order(), before);

  asio::io_context io;
  for (int i = 0; i < kAddresses; ++i) {
    std::optional<HeldTurn> call = hold(io, acquire_call_turn(*take_call_turn(address_text_of(i))));
    std::optional<HeldTurn> report = hold(io, take_report_turn(address_of(i)));
    ASSERT_TRUE(call && report);
  }
  EXPECT_EQ(addresses_in_order(), before);
}

TEST(BleLinkOrder, AWaitingCallKeepsItsAddressAndItsPlace) {
  const std::size_t before = addresses_in_order();
  asio::io_context io;
  std::optional<HeldTurn> first = hold(io, acquire_call_turn(*take_call_turn(address_text_of(1))));
  std::optional<CallTurn> second = take_call_turn(address_text_of(1));
  ASSERT_TRUE(second->ticket.queued());
  first.reset();
  // The call behind the one that ended now holds the line: a third waits behind it.
  EXPECT_EQ(addresses_in_order(), before + 1);
  std::optional<HeldTurn> held = hold(io, acquire_call_turn(std::move(*second)));
  second.reset();
  EXPECT_TRUE(take_call_turn(address_text_of(1))->ticket.queued());
  held.reset();
  EXPECT_FALSE(take_call_turn(address_text_of(1))->ticket.queued());
  EXPECT_EQ(addresses_in_order(), before);
}

// Whether a place right behind a call is given, by the calls made for the address since that one.
struct TurnAfterCase {
  const char* name;
  bool later_call;
  bool later_call_ended;
  bool given;
};

TEST(BleLinkOrder, ATurnRightAfterACallIsGivenOnlyWhileNoCallHasBeenMadeSince) {
  const TurnAfterCase cases[] = {
      {"no call since", false, false, true},
      {"a later call waits", true, false, false},
      {"a later call has ended", true, true, false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<HeldTurn> call = hold(io, acquire_call_turn(*take_call_turn(address_text_of(2))));
    const std::shared_ptr<AddressOrder> order = call->order;
    const std::uint64_t number = call->number;
    std::optional<CallTurn> later = c.later_call ? take_call_turn(address_text_of(2)) : std::nullopt;
    if (c.later_call_ended) {
      call.reset();
      ASSERT_TRUE(hold(io, acquire_call_turn(std::move(*later))));
      later.reset();
    }
    std::optional<CallTurn> after = take_turn_after(order, number);
    ASSERT_EQ(after.has_value(), c.given);
    if (!after) continue;
    // It waits for the call it follows, and is a call of its own: a second one is not given.
    EXPECT_TRUE(after->ticket.queued());
    EXPECT_FALSE(take_turn_after(order, number));
    call.reset();
    EXPECT_TRUE(hold(io, acquire_call_turn(std::move(*after))));
  }
}

struct Delivered {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint8_t>> states;
};

Delivered& delivered() {
  static auto* d = new Delivered();
  return *d;
}

void keep_state(std::string id, std::uint8_t state) {
  std::lock_guard lock(delivered().mutex);
  delivered().states.emplace_back(std::move(id), state);
}

TEST(BleLinkOrder, StatesAreDeliveredInTheirOrderAndTheQueueGoesWithTheLast) {
  const std::size_t before = addresses_in_order();
  {
    std::lock_guard lock(delivered().mutex);
    delivered().states.clear();
  }
  core::connection_state_slot().replace(&keep_state);
  const ConnectionState order[] = {ConnectionState::Connecting, ConnectionState::Connected,
                                   ConnectionState::Disconnecting, ConnectionState::Disconnected};
  for (int i = 0; i < kAddresses; ++i)
    for (ConnectionState state : order) report_connection_state(address_of(i), state);
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(delivered().mutex);
    return delivered().states.size() == 4u * kAddresses;
  }));
  core::connection_state_slot().replace(nullptr);
  std::map<std::string, std::vector<std::uint8_t>> by_address;
  for (const auto& [id, state] : delivered().states) by_address[id].push_back(state);
  ASSERT_EQ(by_address.size(), static_cast<std::size_t>(kAddresses));
  for (const auto& [id, states] : by_address) ASSERT_EQ(states, (std::vector<std::uint8_t>{0, 1, 2, 3})) << id;
  EXPECT_TRUE(test::eventually([&] { return addresses_in_order() == before; }));
}

// What reaches the slot of each address: the state, and whether its call was given up by then.
struct Heard {
  std::mutex mutex;
  std::map<std::string, std::vector<std::pair<std::uint8_t, bool>>> by_address;
};

Heard& heard() {
  static auto* h = new Heard();
  return *h;
}

void keep_heard(std::string id, std::uint8_t state) {
  std::lock_guard lock(heard().mutex);
  heard().by_address[id].emplace_back(state, core::delivery_called_off());
}

TEST(BleLinkOrder, ALinkStateIsToldUnlessTheUserIsToHearItLastAlready) {
  struct Case {
    const char* name;
    ConnectionState last;
    bool marked;
    bool given_up;
    bool told;
  };
  const Case cases[] = {
      {"the same state told last", ConnectionState::Disconnected, false, false, false},
      {"the same state told last by a call that goes on", ConnectionState::Disconnected, true, false, false},
      {"the same state told last by a call given up since", ConnectionState::Disconnected, true, true, true},
      {"another state told last", ConnectionState::Connected, false, false, true},
  };
  {
    std::lock_guard lock(heard().mutex);
    heard().by_address.clear();
  }
  core::connection_state_slot().replace(&keep_heard);
  asio::io_context io;
  int i = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A call holds the address's lines, which know what was told last.
    std::optional<HeldTurn> call = hold(io, acquire_call_turn(*take_call_turn(address_text_of(++i))));
    auto mark = std::make_shared<utils::CallOffMark>();
    report_connection_state(address_of(i), c.last, c.marked ? mark : nullptr);
    if (c.given_up) mark->call_off();
    report_link_state(address_of(i), ConnectionState::Disconnected);
    // A later state, in the same line, shows that nothing more of these is on its way.
    report_connection_state(address_of(i), ConnectionState::Connecting);
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard lock(heard().mutex);
      const auto& got = heard().by_address[address_text_of(i)];
      return !got.empty() && got.back().first == 0;
    }));
    // The first state may reach its delivery before or after its call is given up here, so
    // whether it was dropped there is not asked; the states told after it are nobody's call's.
    std::vector<std::pair<std::uint8_t, bool>> expected{{static_cast<std::uint8_t>(c.last), false}};
    if (c.told) expected.emplace_back(3, false);
    expected.emplace_back(0, false);
    std::lock_guard lock(heard().mutex);
    auto got = heard().by_address[address_text_of(i)];
    if (!got.empty()) got.front().second = false;
    EXPECT_EQ(got, expected);
  }
  core::connection_state_slot().replace(nullptr);
}

}  // namespace
}  // namespace vexa::ble
