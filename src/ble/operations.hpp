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
#include "utils/error.hpp"
#include "utils/log_targets.hpp"

namespace vexa::ble {

inline constexpr const char* kNoAdapter = "No central adapter available.";
inline constexpr const char* kScanAlreadyRunning = "Scan already running.";

// The central the module works through: the platform's, unless a test put another in its place.
std::shared_ptr<Central> central();
void use_central(std::shared_ptr<Central> central);

// Lets scan results through to the callbacks while a scan runs.
std::atomic<bool>& scan_running_flag();

// The adapter stored by the latest successful initialisation, if any.
std::shared_ptr<Adapter> get_central_adapter();

// Chooses the first adapter, stores it and makes sure one event listener runs on it (a listener
// of another adapter is ended first). Fails with the facility's error or "No Bluetooth adapters
// found.".
asio::awaitable<Result<void>> init_adapter_async();
// init_adapter_async with its failure logged at Error.
asio::awaitable<void> init_adapter();

// The listener: events of `adapter` become log records and callbacks until the stream ends.
struct ListenerControl;
asio::awaitable<void> run_central_event_listener(std::shared_ptr<Adapter> adapter,
                                                 std::shared_ptr<ListenerControl> control);

// Starts a scan unless one runs ("Scan already running."); fails with kNoAdapter without an
// adapter, or with the adapter's refusal. The flag stays set only while a scan was started.
asio::awaitable<Result<void>> start_scan_with_uuids(std::vector<Uuid> uuids);
// What Python awaits: parses the texts first (an unparsable one fails before anything happens)
// and treats an already running scan as success.
asio::awaitable<Result<void>> start_scan(std::vector<std::string> uuid_texts);
asio::awaitable<Result<void>> stop_scan();

// Connect and disconnect by address text; every outcome is reported by log records and
// connection-state events. An id that is not an address breaks down. The calls for one peripheral
// run one after the other, in the order they were made (the call, not the await, takes the turn).
asio::awaitable<void> connect_ble(std::string id);
asio::awaitable<void> disconnect_ble(std::string id);

asio::awaitable<Result<std::shared_ptr<Peripheral>>> find_peripheral(const std::shared_ptr<Adapter>& adapter,
                                                                     const MacAddress& address);
// The first characteristic with this UUID read as text; empty when absent or unreadable.
asio::awaitable<std::string> read_characteristic_text(const std::shared_ptr<Peripheral>& peripheral, const Uuid& uuid);

// The connection's notification task; `control` lets a later connect or a disconnect end it.
struct NotificationControl;
asio::awaitable<void> listen_ble_notifications(std::shared_ptr<Peripheral> peripheral,
                                               std::shared_ptr<NotificationControl> control);
// Ends the running notification task of this address, if any.
void stop_notification_task(const MacAddress& address);
// True while a notification task of this address runs.
bool notification_task_running(const MacAddress& address);

}  // namespace vexa::ble
