// The central-event listener: the adapter's events become log records and callbacks.
#include "ble/address.hpp"
#include "ble/callback_slots.hpp"
#include "ble/link_order.hpp"
#include "ble/listener_line.hpp"
#include "ble/operations.hpp"
#include "ble/task_control.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::ble {

namespace {

using Kind = CentralEvent::Kind;

std::string_view state_name(AdapterState state) {
  return enum_name(static_cast<CentralAdapterState>(static_cast<std::uint8_t>(state)));
}

std::string name_debug(const std::optional<std::string>& name) {
  // The quotes keep a device that calls itself None, shown as Some with the quoted name, apart
  // from one without a name.
  return name ? "Some(" + quoted(*name) + ")" : std::string("None");
}

// A failed look-up, a failed query and a peripheral the facility no longer knows all come back as
// nullopt, and the callers then skip the event. The arguments are references, so they must stay
// alive until the await is over.
asio::awaitable<std::optional<PeripheralProperties>> properties_of(Adapter& adapter, const PeripheralId& id) {
  auto peripheral = co_await adapter.peripheral(id);
  if (!peripheral) co_return std::nullopt;
  auto properties = co_await (*peripheral)->properties();
  if (!properties) co_return std::nullopt;
  co_return std::move(*properties);
}

// The user's record has no empty fields: a missing name becomes "N/A" and a missing RSSI becomes
// 0, which cannot be told from a reading of 0.
ScanResult scan_result(const PeripheralId& id, const PeripheralProperties& properties) {
  ScanResult result;
  result.id = address_text(id.address);
  result.name = properties.local_name.value_or("N/A");
  result.rssi = properties.rssi.value_or(0);
  return result;
}

asio::awaitable<void> discovery_step(Adapter& adapter, const CentralEvent& event) {
  // The slot and the scan flag are looked at first because they cost nothing, while properties_of
  // has to ask the platform about the peripheral.
  if (!core::device_discovered_slot().occupied()) co_return;
  if (!scan_running_flag().load()) co_return;
  auto properties = co_await properties_of(adapter, event.id);
  if (!properties) co_return;
  report_device_discovered(scan_result(event.id, *properties));
}

asio::awaitable<void> scan_result_step(Adapter& adapter, const CentralEvent& event) {
  if (!core::scan_result_slot().occupied()) co_return;
  if (!scan_running_flag().load()) co_return;
  // Written only past both checks, unlike the Debug record in `handle`, which appears for each
  // such advertisement even when no scan runs.
  VEXA_LOG(log::Level::Trace, log_target::kBleLib,
           "ManufacturerDataAdvertisement: " + debug_text(event.id) + ", " + debug_text(event.manufacturer_data));
  auto properties = co_await properties_of(adapter, event.id);
  if (!properties) co_return;
  // The kinds come from the peripheral's advertised services, which this event does not carry: its
  // kind fills manufacturer_data alone.
  PeripheralKinds kinds = kinds_of(properties->services);
  // These defaults reach the user unchanged when the peripheral is of neither kind or company_data
  // finds nothing; the result is still reported.
  PairingAndBattery state;
  if (kinds.is_pelw || kinds.is_quorin) {
    VEXA_LOG(log::Level::Warn, log_target::kBleLib,
             std::string("is_pelw: ") + (kinds.is_pelw ? "true" : "false") +
                 ", is_quorin: " + (kinds.is_quorin ? "true" : "false"));
    // `data` points to bytes held elsewhere, so it is read at once and not kept.
    if (const Bytes* data = company_data(event.manufacturer_data)) {
      state = read_advertised_state(kinds, *data);
    } else {
      VEXA_LOG(log::Level::Warn, log_target::kBleLib, "No manufacturer data found.");
    }
  }
  ScanResult result = scan_result(event.id, *properties);
  result.is_in_pairing_mode = state.is_in_pairing_mode;
  result.battery_level = state.battery_level;
  // The name is logged from the properties, so a missing one shows as None here while the callback
  // gets "N/A". The record reads `result` and therefore has to come before the move below.
  VEXA_LOG(log::Level::Info, log_target::kBleLib,
           "Device address: " + result.id + ", name: " + name_debug(properties->local_name) + ", RSSI: " +
               std::to_string(result.rssi) + ", is_in_pairing_mode: " + (result.is_in_pairing_mode ? "true" : "false") +
               ", battery_level: " + std::to_string(result.battery_level));
  report_scan_result(std::move(result));
}

// Discovery, disconnection, manufacturer data and state updates go on to the user's side; the
// other kinds end as log records. The listener awaits this before it takes the next event, so
// reports keep the stream's order, and a slow property query holds up the events behind it.
asio::awaitable<void> handle(Adapter& adapter, const CentralEvent& event, std::uint64_t listener) {
  switch (event.kind) {
    case Kind::DeviceDiscovered:
      VEXA_LOG(log::Level::Trace, log_target::kBleLib, "DeviceDiscovered: " + debug_text(event.id));
      co_await discovery_step(adapter, event);
      break;
    case Kind::DeviceUpdated:
      VEXA_LOG(log::Level::Trace, log_target::kBleLib, "DeviceUpdated: " + debug_text(event.id));
      break;
    case Kind::DeviceConnected:
      VEXA_LOG(log::Level::Info, log_target::kBleLib, "DeviceConnected: " + debug_text(event.id));
      break;
    case Kind::DeviceDisconnected:
      VEXA_LOG(log::Level::Info, log_target::kBleLib, "DeviceDisconnected: " + debug_text(event.id));
      // Reported whether or not a scan runs, since a link can drop at any time. The listener's
      // number goes along with the report.
      co_await report_link_down(event.id.address, listener);
      break;
    case Kind::ManufacturerDataAdvertisement:
      VEXA_LOG(log::Level::Debug, log_target::kBleLib,
               "ManufacturerDataAdvertisement: " + debug_text(event.id) + ", " + debug_text(event.manufacturer_data));
      co_await scan_result_step(adapter, event);
      break;
    case Kind::ServiceDataAdvertisement:
      VEXA_LOG(log::Level::Trace, log_target::kBleLib,
               "ServiceDataAdvertisement: " + debug_text(event.id) + ", " + debug_text(event.service_data));
      break;
    case Kind::ServicesAdvertisement:
      VEXA_LOG(log::Level::Trace, log_target::kBleLib,
               "ServicesAdvertisement: " + debug_text(event.id) + ", " + debug_text(event.services));
      break;
    case Kind::StateUpdate:
      VEXA_LOG(log::Level::Info, log_target::kBleLib, "Central StateUpdate: " + std::string(state_name(event.state)));
      report_adapter_state(event.state);
      break;
  }
}

}  // namespace

asio::awaitable<void> run_central_event_listener(std::shared_ptr<Adapter> adapter,
                                                 std::shared_ptr<ListenerControl> control) {
  // Taken once per run, before the first await, and handed down with each event for
  // report_link_down.
  const std::uint64_t listener = listener_started();
  VEXA_LOG(log::Level::Info, log_target::kBleLib, "Starting central event listener...");
  VEXA_LOG(log::Level::Info, log_target::kBleLib, "Initializing central event listener...");
  auto stream = co_await adapter->events();
  if (!stream) {
    // There is no stream to close, and a scan flag left set would let later steps believe that a
    // scan runs, so both are settled before the early return.
    control->attach(nullptr);
    scan_ended_on(control);
    VEXA_LOG(log::Level::Warn, log_target::kBleLib, "Failed to initialize event listener: " + stream.error().message);
    co_return;
  }
  control->attach(stream->get());
  VEXA_LOG(log::Level::Info, log_target::kBleLib, "central.events listener started.");
  // The first event is the adapter's present state, so a listener that starts on a powered-off
  // adapter goes straight through scan_ended_on and then reports PoweredOff. PoweredOn leaves the
  // scan flag alone; Unknown clears it just as PoweredOff does.
  while (auto event = co_await (*stream)->next()) {
    // Cleared before the update is told, so that whoever hears of it finds the flag cleared.
    if (event->kind == Kind::StateUpdate && event->state != AdapterState::PoweredOn) scan_ended_on(control);
    co_await handle(*adapter, *event, listener);
  }
  // The stream ends when the adapter or BlueZ goes away, and their scans with them.
  scan_ended_on(control);
  // The control was given a bare pointer, while the stream is owned by this coroutine and
  // destroyed when it returns. Detaching has to happen before that, or the control would be left
  // pointing to a dead stream.
  control->attach(nullptr);
  VEXA_LOG(log::Level::Info, log_target::kBleLib, "central.events stopped.");
}

}  // namespace vexa::ble
