// The BLE central's operations: adapter set-up and its event listener, scanning, connection and
// the per-connection notification task. Python's `ble` module awaits these.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/central.hpp"
#include "utils/async_mutex.hpp"
#include "utils/call_off.hpp"
#include "utils/error.hpp"
#include "utils/log_targets.hpp"

namespace vexa::ble {

inline constexpr const char* kNoAdapter = "No central adapter available.";
inline constexpr const char* kScanAlreadyRunning = "Scan already running.";

// The central the module works through: the platform's, unless a test put another in its place.
std::shared_ptr<Central> central();
void use_central(std::shared_ptr<Central> central);
// True in a forked child of a process that used the central: its bus connection, its listener and
// the operations in flight belong to the parent, whose threads the child does not have, so
// nothing of them may be used or released there.
bool central_used_before_fork();

// Lets scan results through to the callbacks while a scan of the central adapter runs. It follows
// that adapter: it is cleared when the adapter leaves PoweredOn or goes away (the listener tells),
// and when another adapter, or the same one come back, is chosen.
std::atomic<bool>& scan_running_flag();

// Starts and stops of the scan, and the choice of the central adapter, take turns on this: a stop
// called after a start waits until the adapter has answered the start, so the flag and the
// adapter's discovery never part.
utils::AsyncMutex& scan_turns();

// The adapter stored by the latest successful initialisation, if any.
std::shared_ptr<Adapter> get_central_adapter();

// Chooses the first adapter, stores it and makes sure one event listener runs on it (a listener
// of another adapter is ended first). Fails with the facility's error or "No Bluetooth adapters
// found.".
// Given up (`mark`) before it has chosen, it changes nothing; a choice made stands.
asio::awaitable<Result<void>> init_adapter_async(std::shared_ptr<const utils::CallOffMark> mark = {});
// init_adapter_async with its failure logged at Error, handed out with its give-up.
utils::WithCallOff<void> init_adapter();

// The listener: events of `adapter` become log records and callbacks until the stream ends.
struct ListenerControl;
asio::awaitable<void> run_central_event_listener(std::shared_ptr<Adapter> adapter,
                                                 std::shared_ptr<ListenerControl> control);
// By a listener whose adapter left PoweredOn or went away: no scan of it runs any more. Only the
// listener of the current central adapter clears the flag; a replaced one changes nothing.
void scan_ended_on(const std::shared_ptr<ListenerControl>& control);

// What Python awaits: parses the texts first (an unparsable one fails before anything happens),
// then starts a scan unless one runs (an already running scan is success). A refusal by the adapter
// is logged at Error and leaves no scan running; the start still succeeds. Without an adapter:
// kNoAdapter. Given up, the start stops the scan it began (not one begun since).
utils::WithCallOff<Result<void>> start_scan(std::vector<std::string> uuid_texts);
// Given up before its turn among the scan's calls begins, a stop does nothing; once begun it ends
// whole.
utils::WithCallOff<Result<void>> stop_scan();
// The mark of the start whose scan runs now: its results are dropped once that start is given up.
std::shared_ptr<const utils::CallOffMark> scan_origin();

// Connect and disconnect by address text; every outcome is reported by log records and
// connection-state events. An id that is not an address breaks down. The calls for one peripheral
// run one after the other, in the order they were made (the call, not the await, takes the turn).
// Each is handed out with its give-up (see connect.cpp for what that undoes).
utils::WithCallOff<void> connect_ble(std::string id);
utils::WithCallOff<void> disconnect_ble(std::string id);

asio::awaitable<Result<std::shared_ptr<Peripheral>>> find_peripheral(const std::shared_ptr<Adapter>& adapter,
                                                                     const MacAddress& address);
// The first characteristic with this UUID read as text; empty when absent or unreadable.
asio::awaitable<std::string> read_characteristic_text(const std::shared_ptr<Peripheral>& peripheral, const Uuid& uuid);

// The connection's notification task; `control` lets a later connect or a disconnect end it.
struct NotificationControl;
// What it reports carries `origin`, the mark of the connect that started it.
asio::awaitable<void> listen_ble_notifications(std::shared_ptr<Peripheral> peripheral,
                                               std::shared_ptr<NotificationControl> control,
                                               std::shared_ptr<const utils::CallOffMark> origin);
// Ends the running notification task of this address, if any.
void stop_notification_task(const MacAddress& address);
// True while a notification task of this address runs.
bool notification_task_running(const MacAddress& address);

}  // namespace vexa::ble
