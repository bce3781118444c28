// Connecting to a peripheral by address: link, services, the RX/TX pair, battery, device
// information and the notification task; and disconnecting.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>

#include "ble/address.hpp"
#include "ble/callback_slots.hpp"
#include "ble/identifiers.hpp"
#include "ble/link_order.hpp"
#include "ble/operations.hpp"
#include "ble/task_control.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"
#include "utils/timeout.hpp"
#include "utils/utf8.hpp"

namespace vexa::ble {

namespace {

bool in_device_service(const Characteristic& c) { return is_one_of(c.service_uuid, kDeviceServices); }

const Characteristic* first_of(const std::vector<Characteristic>& list, auto&& predicate) {
  auto it = std::find_if(list.begin(), list.end(), predicate);
  return it == list.end() ? nullptr : &*it;
}

MacAddress parse_id(const std::string& id) {
  auto address = parse_mac_address(id);
  if (!address) breakdown("Invalid peripheral id " + quoted(id) + ": " + std::string(address.error().message()));
  return *address;
}

// What a connect saw of the link on its way.
struct LinkSeen {
  bool was_up = false;            // up at some point of the call, so the listener reports its going down
  bool asking = false;            // asked for a link it did not find up, and never heard the answer
  bool brought_up = false;        // by this call (a link that was up before is not its to take down)
  bool taken_down = false;        // by this call again, as it failed
  bool told_by_listener = false;  // its last state is the listener's report of the link going down
};

// How long a call that took a link down waits for the listener to tell it, before it tells the
// state it then finds itself. The listener hears of the change about when Disconnect is answered:
// the bound is reached only when the bus or the listener is gone.
constexpr auto kListenerTells = std::chrono::seconds(10);

// One connect or disconnect, shared by the call and its give-up. The give-up reads what the call
// wrote only once the call's turn has ended (its own turn comes after it).
struct LinkCall {
  explicit LinkCall(std::string text) : id(std::move(text)), turn(take_call_turn(id)) {
    if (turn) {
      order = turn->order;
      number = turn->number;
      owner = number;
    }
  }
  const std::shared_ptr<utils::CallOffMark> mark = std::make_shared<utils::CallOffMark>();
  const std::string id;
  std::optional<CallTurn> turn;  // the call's place, moved into its coroutine
  std::shared_ptr<AddressOrder> order;
  std::uint64_t number = 0;
  // The call behind which a link that this connect's platform attempt brings up late is taken
  // down: the connect's own, or its give-up's once that took its place right behind it.
  std::atomic<std::uint64_t> owner{0};

  // Set by the give-up's undo once it has taken the link down (or ended the platform's attempt):
  // a late link of the call is then the undo's, and is not taken down twice.
  std::atomic<bool> undone{false};

  std::mutex mutex;    // for what follows
  bool began = false;  // its first state was queued: the user may have heard of it
  // The link may be up because of this connect (brought up, or asked for and the answer cut off
  // by the give-up) and nobody has taken it down since.
  bool ours = false;
  bool told_by_listener = false;
  std::shared_ptr<Peripheral> peripheral;
};

// Takes the link down; when it was up, returns once the listener has queued its going down (true),
// so that it comes before the states of any call made after this one. False: nobody has told.
asio::awaitable<Result<bool>> take_link_down(Peripheral& peripheral, const std::shared_ptr<AddressOrder>& order) {
  auto looking = peripheral.is_connected();
  auto up = co_await std::move(looking);
  std::shared_ptr<utils::OneShotEvent> told = watch_link_down(order);
  // Also when the link is down: a Disconnect ends a Connect that BlueZ keeps pending.
  auto asking = peripheral.disconnect();
  Result<void> down = co_await std::move(asking);
  if (!down) co_return std::unexpected(down.error());
  if (!up || !*up) co_return false;
  auto waiting = utils::with_timeout(told->wait(), kListenerTells);
  auto heard = co_await std::move(waiting);
  co_return heard.has_value();
}

void tell_link_found_down(const HeldTurn& reporting, Origin origin);

// The state the link is in, reported in the order of the listener's reports. A link found down
// before the listener has told of it is told here, and the listener's report of the same change,
// coming later, is not told again: the address's lines are kept for it as after a connect that
// found its link down, or the user would hear Disconnected twice once no call held the address
// between the two (a given-up disconnect's undo, then a listener held up by a loaded machine).
asio::awaitable<void> report_link_as_found(std::shared_ptr<Peripheral> peripheral, MacAddress address, Origin origin) {
  auto take = take_report_turn(address);
  HeldTurn reporting = co_await std::move(take);
  Result<bool> up = false;
  if (peripheral) {
    auto looking = peripheral->is_connected();
    up = co_await std::move(looking);
  }
  if (up && *up) {
    report_link_state(address, ConnectionState::Connected, std::move(origin));
  } else {
    tell_link_found_down(reporting, std::move(origin));
  }
}

// Steps from the look-up to the RX subscription.
asio::awaitable<Result<std::shared_ptr<Peripheral>>> link_and_subscribe(const std::shared_ptr<Adapter>& adapter,
                                                                        const MacAddress& address,
                                                                        std::shared_ptr<Peripheral>& held,
                                                                        LinkSeen& link, LateLinkClaim claim) {
  auto found = co_await find_peripheral(adapter, address);
  if (!found) co_return std::unexpected(found.error());
  held = *found;
  auto was_connected = co_await held->is_connected();
  const bool found_up = was_connected && *was_connected;
  link.asking = !found_up;
  auto connecting = held->connect(std::move(claim));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    // A connect cut off by its give-up does not know whether its link came up: the link may be up
    // on the platform's side already, and the undo has to see to it.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    link.asking = cancellation.cancelled() != asio::cancellation_type::none;
    co_return std::unexpected(connected.error());
  }
  link.asking = false;
  link.was_up = true;
  link.brought_up = !found_up;
  if (auto r = co_await held->discover_services(); !r) co_return std::unexpected(r.error());

  std::vector<Characteristic> characteristics = held->characteristics();
  for (const auto& c : characteristics)
    VEXA_LOG(log::Level::Debug, log_target::kBleLib, "Characteristic: " + to_string(c.uuid));
  const Characteristic* rx = first_of(characteristics, [](const Characteristic& c) {
    return in_device_service(c) && (c.properties & char_props::kNotify);
  });
  if (!rx) co_return fail("Notify characteristic not found");
  const Characteristic* tx = first_of(characteristics, [](const Characteristic& c) {
    return in_device_service(c) && (c.properties & (char_props::kWrite | char_props::kWriteWithoutResponse));
  });
  if (!tx) co_return fail("Write characteristic not found");
  VEXA_LOG(log::Level::Debug, log_target::kBleLib, "RX Characteristic: " + debug_text(*rx));
  VEXA_LOG(log::Level::Debug, log_target::kBleLib, "TX Characteristic: " + debug_text(*tx));
  if (auto r = co_await held->subscribe(*rx); !r) co_return std::unexpected(r.error());
  VEXA_LOG(log::Level::Debug, log_target::kBleLib, "Subscribed to RX characteristic.");
  co_return held;
}

asio::awaitable<void> battery_step(Peripheral& peripheral) {
  std::vector<Characteristic> characteristics = peripheral.characteristics();
  const Characteristic* battery =
      first_of(characteristics, [](const Characteristic& c) { return c.uuid == kBatteryLevel; });
  if (!battery) {
    VEXA_LOG(log::Level::Info, log_target::kBleLib, "Battery characteristic not found.");
    co_return;
  }
  if (auto r = co_await peripheral.subscribe(*battery); !r) {
    // A step cut off by its caller's give-up has not failed. (Reading the state awaits nothing.)
    auto cancellation = co_await asio::this_coro::cancellation_state;
    const bool given_up = cancellation.cancelled() != asio::cancellation_type::none;
    VEXA_LOG(given_up ? log::Level::Debug : log::Level::Error, log_target::kBleLib,
             "Failed to subscribe to battery characteristic: " + r.error().message);
  }
  auto value = co_await peripheral.read(*battery);
  if (!value) {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    const bool given_up = cancellation.cancelled() != asio::cancellation_type::none;
    VEXA_LOG(given_up ? log::Level::Debug : log::Level::Error, log_target::kBleLib,
             "Failed to read battery level: " + value.error().message);
  } else if (!value->empty()) {
    VEXA_LOG(log::Level::Info, log_target::kBleLib, "Read battery level: " + std::to_string((*value)[0]));
  }
}

asio::awaitable<BLEDeviceInfo> read_device_info(const std::shared_ptr<Peripheral>& peripheral) {
  BLEDeviceInfo info;
  info.manufacturer = co_await read_characteristic_text(peripheral, Uuid::from_u16(0x2A29));
  info.model = co_await read_characteristic_text(peripheral, Uuid::from_u16(0x2A24));
  info.serial = co_await read_characteristic_text(peripheral, Uuid::from_u16(0x2A25));
  info.hardware = co_await read_characteristic_text(peripheral, Uuid::from_u16(0x2A27));
  info.firmware = co_await read_characteristic_text(peripheral, Uuid::from_u16(0x2A26));
  co_return info;
}

struct Target {
  std::shared_ptr<Adapter> adapter;
  MacAddress address;
  HeldTurn turn;  // the peripheral's line, held to the end of the call
  Origin origin;  // what the call reports carries its mark
};

// The common start of connect and disconnect: the adapter (none: logged, nothing happens), the
// address (an id that is none breaks down), the call's turn among the peripheral's calls, the
// record and the first connection state. A call given up before its turn begins does nothing.
asio::awaitable<std::optional<Target>> begin_operation(const char* name, LinkCall& call, ConnectionState first) {
  // The call's place, left at once by a call that ends without using it.
  std::optional<CallTurn> turn = std::exchange(call.turn, std::nullopt);
  std::shared_ptr<Adapter> adapter = get_central_adapter();
  if (!adapter) {
    VEXA_LOG(log::Level::Error, log_target::kBleLib, kNoAdapter);
    co_return std::nullopt;
  }
  const MacAddress address = parse_id(call.id);
  if (!turn) breakdown("no turn was taken for peripheral id " + quoted(call.id));
  const PeripheralId peripheral_id{address};
  if (turn->ticket.queued()) {
    VEXA_LOG(log::Level::Debug, log_target::kBleLib,
             std::string(name) + " waits for the call before it, peripheral_id: " + debug_text(peripheral_id));
  }
  auto acquire = acquire_call_turn(std::move(*turn));
  HeldTurn held = co_await std::move(acquire);
  if (call.mark->called_off()) co_return std::nullopt;
  VEXA_LOG(log::Level::Info, log_target::kBleLib, std::string(name) + ", peripheral_id: " + debug_text(peripheral_id));
  {
    std::lock_guard lock(call.mutex);
    call.began = true;
  }
  report_connection_state(address, first, call.mark);
  co_return Target{std::move(adapter), address, std::move(held), call.mark};
}

// The running notification task of each address: one at most, replaced by a later connect.
struct NotificationTasks {
  std::mutex mutex;
  std::map<MacAddress, std::shared_ptr<NotificationControl>> by_address;
};

NotificationTasks& notification_tasks() {
  static auto* tasks = new NotificationTasks();
  return *tasks;
}

asio::awaitable<void> run_and_forget(std::shared_ptr<Peripheral> peripheral, MacAddress address,
                                     std::shared_ptr<NotificationControl> control,
                                     std::shared_ptr<NotificationControl> previous, Origin origin) {
  // The task this one replaces delivers what it still holds first, so that values reach the
  // callback in the order they came. Its stream ended when this connect subscribed.
  if (previous) {
    auto ended = previous->ended();
    co_await std::move(ended);
    previous.reset();
  }
  auto listen = listen_ble_notifications(std::move(peripheral), control, std::move(origin));
  co_await std::move(listen);
  NotificationTasks& tasks = notification_tasks();
  std::lock_guard lock(tasks.mutex);
  auto it = tasks.by_address.find(address);
  if (it != tasks.by_address.end() && it->second == control) tasks.by_address.erase(it);
}

void start_notification_task(std::shared_ptr<Peripheral> peripheral, const MacAddress& address, Origin origin) {
  auto control = std::make_shared<NotificationControl>();
  std::shared_ptr<NotificationControl> previous;
  {
    NotificationTasks& tasks = notification_tasks();
    std::lock_guard lock(tasks.mutex);
    previous = std::exchange(tasks.by_address[address], control);
  }
  // The earlier task drains what it has and ends; only the new one reads from now on.
  if (previous) previous->stop();
  auto runtime = utils::get_runtime();
  asio::co_spawn(asio::make_strand(runtime->executor()),
                 run_and_forget(std::move(peripheral), address, control, std::move(previous), std::move(origin)),
                 asio::detached);
}

}  // namespace

void stop_notification_task(const MacAddress& address) {
  std::shared_ptr<NotificationControl> control;
  {
    NotificationTasks& tasks = notification_tasks();
    std::lock_guard lock(tasks.mutex);
    auto it = tasks.by_address.find(address);
    if (it == tasks.by_address.end()) return;
    control = std::move(it->second);
    tasks.by_address.erase(it);
  }
  control->stop();
}

bool notification_task_running(const MacAddress& address) {
  NotificationTasks& tasks = notification_tasks();
  std::lock_guard lock(tasks.mutex);
  auto it = tasks.by_address.find(address);
  return it != tasks.by_address.end() && it->second->running();
}

asio::awaitable<Result<std::shared_ptr<Peripheral>>> find_peripheral(const std::shared_ptr<Adapter>& adapter,
                                                                     const MacAddress& address) {
  return adapter->peripheral(PeripheralId{address});
}

asio::awaitable<std::string> read_characteristic_text(const std::shared_ptr<Peripheral>& peripheral, const Uuid& uuid) {
  std::vector<Characteristic> characteristics = peripheral->characteristics();
  const Characteristic* found = first_of(characteristics, [&](const Characteristic& c) { return c.uuid == uuid; });
  if (!found) co_return std::string();
  auto value = co_await peripheral->read(*found);
  if (!value) co_return std::string();
  co_return utils::from_utf8_lossy(*value);
}

namespace {

asio::awaitable<void> keep_until_told(std::shared_ptr<AddressOrder> order, std::shared_ptr<utils::OneShotEvent> told) {
  auto waiting = utils::with_timeout(told->wait(), kListenerTells);
  auto heard = co_await std::move(waiting);
  if (!heard) stop_waiting_for_the_listener(order, told);
}

// The end of a connect whose link, up during the call, is found down: Disconnected is the call's
// own last state, told before it returns. The listener's report of the same change, when it comes
// later, finds the address's lines still there and is not told twice.
void tell_link_found_down(const HeldTurn& reporting, Origin origin) {
  std::shared_ptr<utils::OneShotEvent> told = report_link_found_down(reporting, std::move(origin));
  if (!told) return;
  asio::co_spawn(asio::make_strand(utils::get_runtime()->executor()), keep_until_told(reporting.order, told),
                 asio::detached);
}

// The last step of a connect, in the order in which the listener reports a link going down: the
// link is looked at, and Connected is reported only while it is still up, so that a Disconnected
// is never followed by this connect's Connected.
asio::awaitable<void> finish_connect(std::shared_ptr<Peripheral> peripheral, const std::string& id,
                                     const MacAddress& address, Origin origin) {
  auto take = take_report_turn(address);
  HeldTurn reporting = co_await std::move(take);
  auto up = co_await peripheral->is_connected();
  if (!up || !*up) {
    stop_notification_task(address);
    const std::string why = up ? std::string("Peripheral disconnected") : up.error().message;
    VEXA_LOG(log::Level::Error, log_target::kBleLib, "Failed to connect to peripheral: " + why);
    tell_link_found_down(reporting, std::move(origin));
    co_return;
  }
  start_notification_task(std::move(peripheral), address, origin);
  VEXA_LOG(log::Level::Info, log_target::kBleLib, "Successfully connected to peripheral: " + quoted(id));
  report_connection_state(address, ConnectionState::Connected, std::move(origin));
}

// The end of a connect that failed after its link came up. A link this call brought up is not left
// behind half set up. Disconnected ends the call's states, in the order of the listener's reports:
// the listener's own when it told while the call took the link down, otherwise the call's (a link
// still up is one the call leaves behind as it gives up).
asio::awaitable<void> end_failed_connect(std::shared_ptr<Peripheral> peripheral, const Target& target, LinkSeen& link) {
  if (link.brought_up) {
    auto down = take_link_down(*peripheral, target.turn.order);
    Result<bool> taken_down = co_await std::move(down);
    link.taken_down = taken_down.has_value();
    link.told_by_listener = taken_down && *taken_down;
    if (link.told_by_listener) co_return;
  }
  auto take = take_report_turn(target.address);
  HeldTurn reporting = co_await std::move(take);
  auto up = co_await peripheral->is_connected();
  if (up && *up) {
    report_connection_state(target.address, ConnectionState::Disconnected, target.origin);
  } else {
    tell_link_found_down(reporting, target.origin);
  }
}

// The turn to take down a link that a connect given up has brought up late, unless a call made
// after that connect and before its give-up has made the link its own. The turn comes after the
// connect's own (or its give-up's), so that a call made meanwhile waits for the link to be down,
// and then brings it up itself.
asio::awaitable<std::shared_ptr<void>> claim_late_link(std::shared_ptr<LinkCall> call, MacAddress address) {
  const std::uint64_t owner = call->owner.load();
  std::optional<CallTurn> turn = take_turn_after(call->order, owner);
  const PeripheralId peripheral_id{address};
  if (!turn) {
    // Only a call made before the give-up keeps the link. One made since is served after the
    // give-up's undo, which took the link down before that call began.
    if (owner == call->number) {
      VEXA_LOG(log::Level::Debug, log_target::kBleLib,
               "A later call keeps the link of a given-up connect, peripheral_id: " + debug_text(peripheral_id));
    }
    co_return nullptr;
  }
  auto acquire = acquire_call_turn(std::move(*turn));
  HeldTurn held = co_await std::move(acquire);
  // The give-up's undo, in the turn before this one, has taken the link down already: the link
  // came up before the undo's Disconnect reached the platform.
  if (call->undone.load()) co_return nullptr;
  VEXA_LOG(log::Level::Info, log_target::kBleLib,
           "Taking down the link of a given-up connect, peripheral_id: " + debug_text(peripheral_id));
  // The listener tells of the link going down after the platform has answered: the address's
  // lines, which know what the user heard last, stay until then, so a link the user never heard of
  // is not told gone.
  asio::co_spawn(asio::make_strand(utils::get_runtime()->executor()),
                 keep_until_told(held.order, watch_link_down(held.order)), asio::detached);
  co_return std::make_shared<HeldTurn>(std::move(held));
}

// The claim runs on the module's runtime rather than where it is awaited (the bus strand), which
// its records would hold up while they wait for the interpreter.
LateLinkClaim late_link_claim(std::shared_ptr<LinkCall> call, const MacAddress& address) {
  return [call = std::move(call), address] {
    return asio::co_spawn(asio::make_strand(utils::get_runtime()->executor()), claim_late_link(call, address),
                          asio::use_awaitable);
  };
}

// A connect's steps once its turn has begun. `peripheral` and `link` tell the caller how far they
// got, also when a cancellation ends them.
asio::awaitable<void> connect_steps(const std::shared_ptr<LinkCall>& call, const Target& target,
                                    std::shared_ptr<Peripheral>& peripheral, LinkSeen& link) {
  const MacAddress address = target.address;
  auto linked = co_await link_and_subscribe(target.adapter, address, peripheral, link, late_link_claim(call, address));
  if (!linked) {
    // Cut off by its caller's give-up, it has not failed. Reading the cancellation state awaits
    // nothing: a cancelled call must not await anything more before it tells its last state.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      VEXA_LOG(log::Level::Debug, log_target::kBleLib, "Connect given up: " + linked.error().message);
    } else {
      VEXA_LOG(log::Level::Error, log_target::kBleLib, "Failed to connect to peripheral: " + linked.error().message);
    }
    // A link that never came up is this call's to report, at once: a cancelled call awaits nothing
    // more.
    if (!link.was_up) {
      report_connection_state(address, ConnectionState::Disconnected, target.origin);
      co_return;
    }
    auto end = end_failed_connect(peripheral, target, link);
    co_await std::move(end);
    co_return;
  }

  co_await battery_step(*peripheral);
  if (core::has_device_info_callback()) {
    BLEDeviceInfo info = co_await read_device_info(peripheral);
    VEXA_LOG(log::Level::Info, log_target::kBleLib, "Device info: " + debug_text(info));
    report_device_info(address, std::move(info), target.origin);
  }
  auto finish = finish_connect(peripheral, call->id, address, target.origin);
  co_await std::move(finish);
}

asio::awaitable<void> connect_in_turn(std::shared_ptr<LinkCall> call) {
  auto begin = begin_operation("connect_ble", *call, ConnectionState::Connecting);
  auto target = co_await std::move(begin);
  if (!target) co_return;

  std::shared_ptr<Peripheral> peripheral;
  LinkSeen link;
  std::exception_ptr cancelled;
  try {
    auto steps = connect_steps(call, *target, peripheral, link);
    co_await std::move(steps);
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    cancelled = std::current_exception();
  }
  {
    std::lock_guard lock(call->mutex);
    call->peripheral = peripheral;
    call->ours = (link.brought_up || link.asking) && !link.taken_down;
    call->told_by_listener = link.told_by_listener;
  }
  if (!cancelled) co_return;
  // Cancelled otherwise than by its caller's give-up, once its link was up and before it told
  // Connected: the link goes as a late one does. A give-up takes it down itself.
  if (link.brought_up && !call->mark->called_off())
    peripheral->take_down_late_link(late_link_claim(call, target->address));
  std::rethrow_exception(cancelled);
}

asio::awaitable<void> disconnect_in_turn(std::shared_ptr<LinkCall> call) {
  auto begin = begin_operation("disconnect_ble", *call, ConnectionState::Disconnecting);
  auto target = co_await std::move(begin);
  if (!target) co_return;
  const MacAddress address = target->address;
  const PeripheralId peripheral_id{address};
  Result<bool> done;
  std::shared_ptr<Peripheral> peripheral;
  if (auto found = co_await find_peripheral(target->adapter, address); !found) {
    done = std::unexpected(found.error());
  } else {
    peripheral = *found;
    {
      std::lock_guard lock(call->mutex);
      call->peripheral = peripheral;
    }
    auto down = take_link_down(*peripheral, target->turn.order);
    done = co_await std::move(down);
  }
  if (done) {
    stop_notification_task(address);
    VEXA_LOG(log::Level::Info, log_target::kBleLib,
             "Successfully disconnected from peripheral: " + debug_text(peripheral_id));
  } else {
    VEXA_LOG(log::Level::Error, log_target::kBleLib, "Failed to disconnect from peripheral: " + done.error().message);
  }
  if (done && *done) {
    std::lock_guard lock(call->mutex);
    call->told_by_listener = true;
    co_return;
  }
  // Disconnecting is followed by the state the link is left in, whoever else tells of it.
  auto report = report_link_as_found(peripheral, address, target->origin);
  co_await std::move(report);
}

// A connect or disconnect given up, in the turn it took at the give-up. Nothing is done when a call
// made before the give-up has the peripheral by then (its own states end the peripheral's line),
// nor when the call never began. Otherwise a link that the connect brought up, or asked for without
// hearing the answer, goes down again (which also ends an attempt the platform still keeps
// pending), and only then is the state the link is left in told, since the call's own last state
// may have been dropped: a link that came up for a given-up connect is never told Connected.
asio::awaitable<void> undo_link_call(std::shared_ptr<LinkCall> call, std::optional<CallTurn> turn) {
  if (!turn) co_return;
  const std::uint64_t number = turn->number;
  auto acquire = acquire_call_turn(std::move(*turn));
  HeldTurn held = co_await std::move(acquire);
  if (number != call->number + 1) co_return;
  bool began, ours;
  std::shared_ptr<Peripheral> peripheral;
  {
    std::lock_guard lock(call->mutex);
    began = call->began;
    ours = call->ours;
    peripheral = call->peripheral;
  }
  if (!began) co_return;
  const MacAddress address = parse_id(call->id);
  if (ours && peripheral) {
    const PeripheralId peripheral_id{address};
    VEXA_LOG(log::Level::Info, log_target::kBleLib,
             "Taking down the link of a given-up connect, peripheral_id: " + debug_text(peripheral_id));
    stop_notification_task(address);
    auto down = take_link_down(*peripheral, held.order);
    Result<bool> taken_down = co_await std::move(down);
    if (!taken_down) {
      VEXA_LOG(log::Level::Error, log_target::kBleLib,
               "Failed to take down the link of a given-up connect: " + taken_down.error().message);
    } else {
      call->undone.store(true);
    }
  }
  // Told by the listener or not, the link's state is told again here: the listener's report may
  // have been the given-up call's and dropped at delivery; one the user is to hear last already
  // is not told twice.
  if (!peripheral) {
    if (auto adapter = get_central_adapter()) {
      auto finding = find_peripheral(adapter, address);
      auto found = co_await std::move(finding);
      if (found) peripheral = *found;
    }
  }
  auto report = report_link_as_found(std::move(peripheral), address, nullptr);
  co_await std::move(report);
}

// The give-up of a connect or disconnect: its place is taken in the peripheral's line at once, on
// the thread that gives up, so that a call made after the give-up is served after its undo. Taken
// right behind the call, it stands in for the call as what a late link waits behind.
std::move_only_function<asio::awaitable<void>()> give_up_link_call(std::shared_ptr<LinkCall> call) {
  return [call = std::move(call)] {
    std::optional<CallTurn> turn = call->order ? take_call_turn(call->id) : std::nullopt;
    if (turn && turn->number == call->number + 1) call->owner.store(turn->number);
    return undo_link_call(call, std::move(turn));
  };
}

utils::WithCallOff<void> link_call(std::shared_ptr<LinkCall> call, asio::awaitable<void> operation) {
  std::shared_ptr<utils::CallOffMark> mark = call->mark;
  return utils::give_up_through(std::move(mark), std::move(operation),
                                asio::make_strand(utils::get_runtime()->executor()),
                                give_up_link_call(std::move(call)));
}

}  // namespace

// Not coroutines themselves: the call takes its turn among the peripheral's calls as it is made,
// whenever a worker gets to its work.
utils::WithCallOff<void> connect_ble(std::string id) {
  auto call = std::make_shared<LinkCall>(std::move(id));
  auto operation = connect_in_turn(call);
  return link_call(std::move(call), std::move(operation));
}

utils::WithCallOff<void> disconnect_ble(std::string id) {
  auto call = std::make_shared<LinkCall>(std::move(id));
  auto operation = disconnect_in_turn(call);
  return link_call(std::move(call), std::move(operation));
}

}  // namespace vexa::ble
