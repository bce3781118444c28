// The BLE core's callback slots and the raisers of adapter, connection and device events.
#include "ble/callback_slots.hpp"

#include <utility>

#include "ble/address.hpp"
#include "utils/enum_table.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::ble::core {

namespace {

// Process-wide, never destroyed: events may still be raised while the process exits.
template <class Fn, int Kind>
utils::Slot<Fn>& make_slot() {
  // The static belongs to one instantiation, and Kind keeps apart those with the same Fn:
  // device_discovered_slot (1) and scan_result_slot (2) both hold a ScanResultFn and would share
  // one slot without it.
  static auto* slot = new utils::Slot<Fn>();
  return *slot;
}

std::string_view state_name(AdapterState state) {
  // The enums are matched by number, not by name, so their values must stay equal: PoweredOff is 2
  // and is looked up as the CentralAdapterState with value 2.
  return enum_name(static_cast<CentralAdapterState>(static_cast<std::uint8_t>(state)));
}
}  // namespace

utils::Slot<AdapterStateFn>& adapter_state_slot() { return make_slot<AdapterStateFn, 0>(); }
utils::Slot<ScanResultFn>& device_discovered_slot() { return make_slot<ScanResultFn, 1>(); }
utils::Slot<ScanResultFn>& scan_result_slot() { return make_slot<ScanResultFn, 2>(); }
utils::Slot<ConnectionStateFn>& connection_state_slot() { return make_slot<ConnectionStateFn, 3>(); }
utils::Slot<ReceivedDataFn>& received_data_slot() { return make_slot<ReceivedDataFn, 4>(); }
utils::Slot<BatteryLevelFn>& battery_level_slot() { return make_slot<BatteryLevelFn, 5>(); }
utils::Slot<DeviceInfoFn>& device_info_slot() { return make_slot<DeviceInfoFn, 6>(); }

bool has_device_info_callback() { return device_info_slot().occupied(); }

namespace {
// Both are null outside a delivery and own nothing: what they point to must outlive the
// DeliveryOrigin that set them.
thread_local const utils::CallOffMark* t_origin = nullptr;
thread_local std::atomic<bool>* t_reached = nullptr;
}  // namespace

// Keeping the previous pair lets deliveries nest: the inner one's end brings the outer one's mark
// back. The pair belongs to the thread, so the object must be destroyed on the thread that made
// it, innermost first.
DeliveryOrigin::DeliveryOrigin(const utils::CallOffMark* origin, std::atomic<bool>* reached)
    : saved_(std::exchange(t_origin, origin)), saved_reached_(std::exchange(t_reached, reached)) {}
DeliveryOrigin::~DeliveryOrigin() {
  t_origin = saved_;
  t_reached = saved_reached_;
}

// An event delivered without an origin belongs to no call that could be given up, so the answer is
// false.
bool delivery_called_off() { return t_origin && t_origin->called_off(); }

void delivery_reaches_user() {
  if (t_reached) t_reached->store(true);
}

// The record is written apart from the raiser whose name it carries, so finding it in the log does
// not prove that a callback ran.
void note_adapter_state(AdapterState state) {
  VEXA_LOG(log::Level::Info, log_target::kBleCore, "run_adapter_state_callback: " + std::string(state_name(state)));
}

void note_connection_state(const MacAddress& address, ConnectionState state) {
  VEXA_LOG(log::Level::Debug, log_target::kBleCore,
           "run_connection_state_callback: " + address_text(address) + ", " + std::string(enum_name(state)));
}

void run_adapter_state_callback(AdapterState state) {
  // The callable receives the state as its number, so PoweredOn arrives as 1.
  if (auto fn = adapter_state_slot().get()) {
    (*fn)(static_cast<std::uint8_t>(state));
  } else {
    VEXA_LOG(log::Level::Error, log_target::kBleCore, "Adapter state callback is not set");
  }
}

void run_connection_state_callback(const MacAddress& address, ConnectionState state) {
  if (auto fn = connection_state_slot().get()) (*fn)(address_text(address), static_cast<std::uint8_t>(state));
}

void run_device_info_callback(const MacAddress& address, BLEDeviceInfo info) {
  // The address text is built and the record moved only when a callable is there; otherwise `info`
  // is dropped with the parameter.
  if (auto fn = device_info_slot().get()) (*fn)(address_text(address), std::move(info));
}

void raise_device_discovered(ScanResult result) {
  if (auto fn = device_discovered_slot().get()) (*fn)(std::move(result));
}

void raise_scan_result(ScanResult result) {
  if (auto fn = scan_result_slot().get()) (*fn)(std::move(result));
}

void raise_received_data(const MacAddress& address, Bytes data) {
  if (auto fn = received_data_slot().get()) (*fn)(address_text(address), std::move(data));
}

void raise_battery_level(const MacAddress& address, std::uint8_t level) {
  if (auto fn = battery_level_slot().get()) (*fn)(address_text(address), level);
}

}  // namespace vexa::ble::core
