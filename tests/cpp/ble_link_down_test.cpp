// A connect whose link goes down while it reads the peripheral: its states reach the user in order
// and once each, whenever the listener gets to its own report of the change.
#include <gtest/gtest.h>

#include <asio/strand.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ble/callback_slots.hpp"
#include "ble/identifiers.hpp"
#include "ble/link_order.hpp"
#include "ble/operations.hpp"
#include "run_coroutine.hpp"
#include "utils/async_queue.hpp"
#include "utils/oneshot.hpp"
#include "utils/runtime.hpp"
#include "utils/timeout.hpp"
#include "wait_support.hpp"

namespace vexa::ble {
namespace link_down_test {

constexpr const char* kId = "AA:BB:CC:DD:EE:0D";

struct Heard {
  std::mutex mutex;
  std::vector<int> states;
  int adapter_states = 0;
  // Set once `adapter_states` reaches `told_at`.
  std::shared_ptr<utils::OneShotEvent> told;
  int told_at = 0;
};

Heard& heard() {
  static auto* h = new Heard();
  return *h;
}

// Set, a connection-state callback also runs this once the state is kept.
std::function<void(std::uint8_t)>& then_on_state() {
  static auto* then = new std::function<void(std::uint8_t)>();
  return *then;
}

// Drops the states of a call given up as the module's own callbacks do where they meet user code.
void keep_state(std::string id, std::uint8_t state) {
  if (id != kId || core::delivery_called_off()) return;
  core::delivery_reaches_user();
  {
    std::lock_guard lock(heard().mutex);
    heard().states.push_back(state);
  }
  if (then_on_state()) then_on_state()(state);
}

void keep_adapter_state(std::uint8_t) {
  std::shared_ptr<utils::OneShotEvent> told;
  {
    std::lock_guard lock(heard().mutex);
    if (++heard().adapter_states >= heard().told_at) told = std::exchange(heard().told, nullptr);
  }
  if (told) told->set();
}

using Events = utils::AsyncQueue<CentralEvent>;

// The adapter's state pushed behind `events`: once it reaches its callback, the listener has
// handled every event before it.
std::shared_ptr<utils::OneShotEvent> push_then_mark(Events& events, std::vector<CentralEvent> pushed) {
  auto told = utils::OneShotEvent::create();
  {
    std::lock_guard lock(heard().mutex);
    heard().told = told;
    heard().told_at = heard().adapter_states + 1;
  }
  for (auto& event : pushed) events.push(std::move(event));
  events.push(CentralEvent{CentralEvent::Kind::StateUpdate, {}, {}, {}, {}, AdapterState::PoweredOn});
  return told;
}

template <class T>
class QueueStream final : public Stream<T> {
 public:
  explicit QueueStream(std::shared_ptr<utils::AsyncQueue<T>> queue) : queue_(std::move(queue)) {}
  asio::awaitable<std::optional<T>> next() override { return queue_->pop(); }
  void close() override { queue_->close(); }

 private:
  std::shared_ptr<utils::AsyncQueue<T>> queue_;
};

CentralEvent link_dropped() {
  return CentralEvent{CentralEvent::Kind::DeviceDisconnected, PeripheralId{*parse_mac_address(kId)}, {}, {}, {}, {}};
}

// Where the connect meets its link gone: as it discovers the services (the connect fails there),
// or as it reads the battery level (it goes on, and finds the link down at its end); or nowhere.
enum class Drops { kInDiscovery, kInTheRead, kNever };

// A peripheral whose link drops at one step of the first connect (a later connect finds it in
// reach). The platform's event of the drop
// reaches the listener, which has told it, before that step returns (`tells_at_once`); otherwise
// the test hands it over later: a listener that gets to it late.
class DroppingPeripheral final : public Peripheral {
 public:
  DroppingPeripheral(std::shared_ptr<Events> events, Drops drops, bool tells_at_once)
      : events_(std::move(events)), drops_(drops), tells_at_once_(tells_at_once) {}
  PeripheralId id() const override { return PeripheralId{*parse_mac_address(kId)}; }
  asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
    PeripheralProperties p;
    p.address = id().address;
    co_return std::optional<PeripheralProperties>(std::move(p));
  }
  asio::awaitable<Result<bool>> is_connected() override { co_return connected.load(); }
  asio::awaitable<Result<void>> connect(LateLinkClaim) override {
    connected = true;
    co_return Result<void>{};
  }
  void take_down_late_link(LateLinkClaim) override {}
  asio::awaitable<Result<void>> disconnect() override {
    ++disconnects;
    if (disconnect_takes_the_link_down) connected = false;
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> discover_services() override {
    if (drops_ != Drops::kInDiscovery) co_return Result<void>{};
    auto dropping = drop();
    if (!co_await std::move(dropping)) co_return Result<void>{};
    co_return fail("Peripheral disconnected");
  }
  std::vector<Characteristic> characteristics() const override {
    return {
        Characteristic{*parse_uuid("0d740003-d26f-4dbb-95e8-a4f5c55c57a9"), kDeviceServices[0], char_props::kNotify,
                       "rx"},
        Characteristic{*parse_uuid("0d740002-d26f-4dbb-95e8-a4f5c55c57a9"), kDeviceServices[0], char_props::kWrite,
                       "tx"},
        Characteristic{kBatteryLevel, Uuid::from_u16(0x180F), char_props::kRead, "battery"},
    };
  }
  asio::awaitable<Result<void>> subscribe(const Characteristic&) override { co_return Result<void>{}; }
  asio::awaitable<Result<Bytes>> read(const Characteristic& characteristic) override {
    if (characteristic.handle == "battery" && drops_ == Drops::kInTheRead) {
      auto dropping = drop();
      co_await std::move(dropping);
    }
    co_return Bytes{87};
  }
  asio::awaitable<Result<std::unique_ptr<NotificationStream>>> notifications() override {
    auto queue = std::make_shared<utils::AsyncQueue<Notification>>();
    queue->close();
    co_return std::unique_ptr<NotificationStream>(new QueueStream<Notification>(std::move(queue)));
  }

  std::atomic<bool> connected{false};
  std::atomic<int> disconnects{0};
  // Set, a Disconnect takes the link down at once, the listener told of it only when the test says.
  std::atomic<bool> disconnect_takes_the_link_down{false};

 private:
  // False: dropped before.
  asio::awaitable<bool> drop() {
    if (dropped_.exchange(true)) co_return false;
    connected = false;
    if (!tells_at_once_) co_return true;
    auto told = push_then_mark(*events_, {link_dropped()});
    auto waiting = utils::with_timeout(told->wait(), test::kStuckAfter);
    (void)co_await std::move(waiting);
    co_return true;
  }

  const std::shared_ptr<Events> events_;
  const Drops drops_;
  const bool tells_at_once_;
  std::atomic<bool> dropped_{false};
};

class OneAdapter final : public Adapter {
 public:
  OneAdapter(Drops drops, bool tells_at_once)
      : peripheral_(std::make_shared<DroppingPeripheral>(events_, drops, tells_at_once)) {}
  // Each its own: a listener left from an earlier test is replaced, not kept.
  std::string key() const override { return key_; }
  asio::awaitable<Result<std::string>> adapter_info() override { co_return std::string("link-down-test"); }
  asio::awaitable<Result<std::unique_ptr<EventStream>>> events() override {
    events_->push(CentralEvent{CentralEvent::Kind::StateUpdate, {}, {}, {}, {}, AdapterState::PoweredOn});
    co_return std::unique_ptr<EventStream>(new QueueStream<CentralEvent>(events_));
  }
  asio::awaitable<Result<void>> start_scan(std::vector<Uuid>) override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> stop_scan() override { co_return Result<void>{}; }
  asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId) override {
    co_return std::shared_ptr<Peripheral>(peripheral_);
  }

  inline static std::atomic<int> made{0};
  const std::string key_ = "link-down-test-" + std::to_string(++made);
  // The platform's events, as the listener takes them.
  const std::shared_ptr<Events> events_ = std::make_shared<Events>();
  const std::shared_ptr<DroppingPeripheral> peripheral_;
};

class OneAdapterCentral final : public Central {
 public:
  explicit OneAdapterCentral(std::shared_ptr<OneAdapter> adapter) : adapter_(std::move(adapter)) {}
  asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    co_return std::vector<std::shared_ptr<Adapter>>{adapter_};
  }

 private:
  std::shared_ptr<OneAdapter> adapter_;
};

template <class T>
T finish(asio::awaitable<T> operation) {
  auto future = test::spawn_future(asio::make_strand(utils::get_runtime()->executor()), std::move(operation));
  return test::result_of(future);
}

// Waits until the listener has handled `pushed` and every state queued has been delivered.
bool listener_done(OneAdapter& adapter, std::vector<CentralEvent> pushed, std::size_t addresses_before) {
  std::shared_ptr<utils::OneShotEvent> told = push_then_mark(*adapter.events_, std::move(pushed));
  return test::eventually([&] { return told->is_set() && addresses_in_order() == addresses_before; });
}

// The stand-in central with one adapter as the SDK's, the callbacks kept, for the length of a
// test; let go however the test ends.
struct CentralInUse {
  const std::shared_ptr<OneAdapter> adapter;

  CentralInUse(Drops drops, bool tells_at_once) : adapter(std::make_shared<OneAdapter>(drops, tells_at_once)) {
    use_central(std::make_shared<OneAdapterCentral>(adapter));
    core::connection_state_slot().replace(&keep_state);
    core::adapter_state_slot().replace(&keep_adapter_state);
  }
  ~CentralInUse() {
    then_on_state() = nullptr;
    adapter->events_->close();
    core::connection_state_slot().replace(nullptr);
    core::adapter_state_slot().replace(nullptr);
    use_central(nullptr);
  }
  CentralInUse(const CentralInUse&) = delete;
  CentralInUse& operator=(const CentralInUse&) = delete;
};

// The states the callback has heard since the last look, taken.
std::vector<int> states_heard() {
  std::lock_guard lock(heard().mutex);
  return std::exchange(heard().states, {});
}

// When the listener tells of the drop that the connect meets: before the connect's step returns,
// or only once the connect has returned, before or after the disconnect that follows.
enum class Tells { kAtOnce, kBeforeTheDisconnect, kAfterTheDisconnect };

struct LinkDownCase {
  const char* name;
  Drops drops;
  Tells tells;
};

class BleLinkDown : public testing::TestWithParam<LinkDownCase> {};

TEST_P(BleLinkDown, AConnectThatMeetsItsLinkDownHasToldDisconnectedOnceBeforeTheNextCall) {
  const auto [name, drops, tells] = GetParam();
  const std::size_t before = addresses_in_order();
  const CentralInUse central(drops, tells == Tells::kAtOnce);
  OneAdapter& adapter = *central.adapter;
  ASSERT_TRUE(finish(init_adapter_async()).has_value());

  finish(connect_ble(kId).operation);
  if (tells == Tells::kBeforeTheDisconnect) {
    ASSERT_TRUE(listener_done(adapter, {link_dropped()}, before));
  }
  finish(disconnect_ble(kId).operation);
  std::vector<CentralEvent> late;
  if (tells == Tells::kAfterTheDisconnect) late.push_back(link_dropped());
  ASSERT_TRUE(listener_done(adapter, std::move(late), before));

  const std::vector<int> states = states_heard();
  // Connecting, Disconnected (the connect's end), Disconnecting, Disconnected (the link as the
  // disconnect leaves it).
  EXPECT_EQ(states, (std::vector<int>{0, 3, 2, 3}));
  // A connect that fails takes down the link it brought up, found down or not.
  EXPECT_EQ(adapter.peripheral_->disconnects.load(), drops == Drops::kInDiscovery ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    WhereAndWhenTheListenerTells, BleLinkDown,
    testing::Values(LinkDownCase{"InDiscoveryAtOnce", Drops::kInDiscovery, Tells::kAtOnce},
                    LinkDownCase{"InDiscoveryBeforeTheDisconnect", Drops::kInDiscovery, Tells::kBeforeTheDisconnect},
                    LinkDownCase{"InDiscoveryAfterTheDisconnect", Drops::kInDiscovery, Tells::kAfterTheDisconnect},
                    LinkDownCase{"InTheReadAtOnce", Drops::kInTheRead, Tells::kAtOnce},
                    LinkDownCase{"InTheReadBeforeTheDisconnect", Drops::kInTheRead, Tells::kBeforeTheDisconnect},
                    LinkDownCase{"InTheReadAfterTheDisconnect", Drops::kInTheRead, Tells::kAfterTheDisconnect}),
    [](const testing::TestParamInfo<LinkDownCase>& info) { return info.param.name; });

}  // namespace link_down_test
}  // namespace vexa::ble

namespace vexa::ble {
namespace link_down_test {

// What the connection-state callback asks for its peripheral, on the first Disconnected it hears,
// waiting for the call to end as it would in the user's callback.
enum class Asks { kConnect, kDisconnect };

// When the listener tells of the drop: before the callback hears the connect's end, or only once
// the callback's own call has ended.
enum class Late { kNo, kPastTheCallbacksCall };

struct CallbackCase {
  const char* name;
  Drops drops;
  Asks asks;
  Late late;
  std::vector<int> states;
};

class BleLinkDownCallback : public testing::TestWithParam<CallbackCase> {};

TEST_P(BleLinkDownCallback, ACallFromTheCallbackOnTheConnectsDisconnectedIsServedAndEachChangeIsToldOnce) {
  const CallbackCase& c = GetParam();
  const std::size_t before = addresses_in_order();
  const CentralInUse central(c.drops, c.late == Late::kNo);
  OneAdapter& adapter = *central.adapter;
  ASSERT_TRUE(finish(init_adapter_async()).has_value());

  std::promise<bool> served;
  std::future<bool> call_served = served.get_future();
  then_on_state() = [&, asked = false](std::uint8_t state) mutable {
    if (state != static_cast<std::uint8_t>(ConnectionState::Disconnected) || std::exchange(asked, true)) return;
    auto call = c.asks == Asks::kConnect ? connect_ble(kId) : disconnect_ble(kId);
    auto ended = test::spawn_future(asio::make_strand(utils::get_runtime()->executor()), std::move(call.operation));
    served.set_value(ended.wait_for(test::kStuckAfter) == std::future_status::ready);
  };

  finish(connect_ble(kId).operation);
  ASSERT_EQ(call_served.wait_for(test::kStuckAfter), std::future_status::ready);
  EXPECT_TRUE(call_served.get());
  std::vector<CentralEvent> late;
  if (c.late == Late::kPastTheCallbacksCall) late.push_back(link_dropped());
  ASSERT_TRUE(listener_done(adapter, std::move(late), before));

  const std::vector<int> states = states_heard();
  EXPECT_EQ(states, c.states);
  // The last state heard is the link's.
  EXPECT_EQ(adapter.peripheral_->connected.load(), c.asks == Asks::kConnect);
}

INSTANTIATE_TEST_SUITE_P(
    ConnectOrDisconnectFromTheCallback, BleLinkDownCallback,
    testing::Values(
        CallbackCase{"ConnectInDiscovery", Drops::kInDiscovery, Asks::kConnect, Late::kNo, {0, 3, 0, 1}},
        CallbackCase{
            "ConnectInDiscoveryLate", Drops::kInDiscovery, Asks::kConnect, Late::kPastTheCallbacksCall, {0, 3, 0, 1}},
        CallbackCase{"ConnectInTheRead", Drops::kInTheRead, Asks::kConnect, Late::kNo, {0, 3, 0, 1}},
        CallbackCase{
            "ConnectInTheReadLate", Drops::kInTheRead, Asks::kConnect, Late::kPastTheCallbacksCall, {0, 3, 0, 1}},
        CallbackCase{"DisconnectInDiscovery", Drops::kInDiscovery, Asks::kDisconnect, Late::kNo, {0, 3, 2, 3}},
        CallbackCase{"DisconnectInTheReadLate",
                     Drops::kInTheRead,
                     Asks::kDisconnect,
                     Late::kPastTheCallbacksCall,
                     {0, 3, 2, 3}}),
    [](const testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });

}  // namespace link_down_test
}  // namespace vexa::ble

namespace vexa::ble {
namespace link_down_test {

// When the connect that meets its link down is given up, its operation having ended (as a cancel()
// does before the caller's loop has taken the result): while its Disconnected still waits behind
// the callback's Connecting, or once the callback has heard that Disconnected.
enum class GivenUp { kItsDisconnectWaiting, kItsDisconnectHeard };

struct GiveUpCase {
  const char* name;
  GivenUp given_up;
  Late late;
};

class BleLinkDownGivenUp : public testing::TestWithParam<GiveUpCase> {};

TEST_P(BleLinkDownGivenUp, AConnectGivenUpAsItFindsItsLinkDownLeavesOneDisconnectedBeforeTheNextConnect) {
  const GiveUpCase& c = GetParam();
  const std::size_t before = addresses_in_order();
  const CentralInUse central(Drops::kInTheRead, c.late == Late::kNo);
  OneAdapter& adapter = *central.adapter;
  ASSERT_TRUE(finish(init_adapter_async()).has_value());

  auto connecting_heard = std::make_shared<std::promise<void>>();
  auto disconnected_heard = std::make_shared<std::promise<void>>();
  auto go_on = std::make_shared<std::promise<void>>();
  then_on_state() = [=, go_on_told = go_on->get_future().share(), states = 0](std::uint8_t) mutable {
    if (++states == 1) {
      connecting_heard->set_value();
      (void)go_on_told.wait_for(test::kStuckAfter);
    } else if (states == 2) {
      disconnected_heard->set_value();
    }
  };

  auto given_up = connect_ble(kId);
  finish(std::move(given_up.operation));
  ASSERT_EQ(connecting_heard->get_future().wait_for(test::kStuckAfter), std::future_status::ready);
  if (c.given_up == GivenUp::kItsDisconnectWaiting) {
    given_up.call_off();
    go_on->set_value();
  } else {
    go_on->set_value();
    ASSERT_EQ(disconnected_heard->get_future().wait_for(test::kStuckAfter), std::future_status::ready);
    given_up.call_off();
  }
  // What the call holds of the peripheral's lines goes with it, as with a call the caller let go.
  given_up.call_off = nullptr;
  finish(connect_ble(kId).operation);
  std::vector<CentralEvent> late;
  if (c.late == Late::kPastTheCallbacksCall) late.push_back(link_dropped());
  ASSERT_TRUE(listener_done(adapter, std::move(late), before));

  const std::vector<int> states = states_heard();
  // Connecting, Disconnected (the connect's own, or the state its give-up finds), then the next
  // connect's.
  EXPECT_EQ(states, (std::vector<int>{0, 3, 0, 1}));
  EXPECT_TRUE(adapter.peripheral_->connected.load());
}

INSTANTIATE_TEST_SUITE_P(WhenAndHowLate, BleLinkDownGivenUp,
                         testing::Values(GiveUpCase{"DisconnectWaiting", GivenUp::kItsDisconnectWaiting, Late::kNo},
                                         GiveUpCase{"DisconnectWaitingListenerLate", GivenUp::kItsDisconnectWaiting,
                                                    Late::kPastTheCallbacksCall},
                                         GiveUpCase{"DisconnectHeard", GivenUp::kItsDisconnectHeard, Late::kNo},
                                         GiveUpCase{"DisconnectHeardListenerLate", GivenUp::kItsDisconnectHeard,
                                                    Late::kPastTheCallbacksCall}),
                         [](const testing::TestParamInfo<GiveUpCase>& info) { return info.param.name; });

}  // namespace link_down_test
}  // namespace vexa::ble

namespace vexa::ble {
namespace link_down_test {

// A disconnect given up while it waits for the listener to tell of its link going down: the give-up
// finds the link down and tells Disconnected itself. The listener gets to its report of that change
// only once the give-up is over and no call holds the peripheral (a loaded machine held it): the
// change is told once.
TEST(BleLinkDownDisconnectGivenUp, TheListenersLateReportOfTheChangeIsNotToldAgain) {
  const std::size_t before = addresses_in_order();
  const CentralInUse central(Drops::kNever, false);
  OneAdapter& adapter = *central.adapter;
  adapter.peripheral_->disconnect_takes_the_link_down = true;
  ASSERT_TRUE(finish(init_adapter_async()).has_value());
  finish(connect_ble(kId).operation);
  ASSERT_TRUE(listener_done(adapter, {}, before));
  EXPECT_EQ(states_heard(), (std::vector<int>{0, 1}));

  auto given_up = disconnect_ble(kId);
  auto strand = asio::make_strand(utils::get_runtime()->executor());
  asio::cancellation_signal signal;
  auto ended = test::spawn_future(strand, signal.slot(), std::move(given_up.operation));
  // Waiting for the listener's report once the link is down, its Disconnecting heard: a state
  // still on its way when the call is given up is dropped with it.
  ASSERT_TRUE(test::eventually([&] { return !adapter.peripheral_->connected.load(); }));
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(heard().mutex);
    return heard().states == std::vector<int>{2};
  }));
  given_up.call_off();
  given_up.call_off = nullptr;
  asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::all); });
  ASSERT_EQ(ended.wait_for(test::kStuckAfter), std::future_status::ready);
  // The give-up's Disconnected heard, and its undo over: nothing holds the peripheral's lines but
  // what keeps them for the listener.
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(heard().mutex);
    return heard().states == std::vector<int>{2, 3};
  }));
  ASSERT_TRUE(listener_done(adapter, {link_dropped()}, before));
  EXPECT_EQ(states_heard(), (std::vector<int>{2, 3}));
}

}  // namespace link_down_test
}  // namespace vexa::ble
