// The seven callback kinds of the BLE core: one process-wide slot per kind holding the native
// callable that forwards an event, and the raisers that fill records and call it.
#pragma once

#include <atomic>

#include <cstdint>
#include <string>

#include "ble/address.hpp"
#include "ble/central.hpp"
#include "ble/enums.hpp"
#include "ble/records.hpp"
#include "utils/call_off_mark.hpp"
#include "utils/slot.hpp"

namespace vexa::ble::core {

// The callables carry no state: each only forwards its values to the Python layer's invoker.
using AdapterStateFn = void (*)(std::uint8_t state);
using ScanResultFn = void (*)(ScanResult result);
using ConnectionStateFn = void (*)(std::string id, std::uint8_t state);
using ReceivedDataFn = void (*)(std::string id, Bytes data);
using BatteryLevelFn = void (*)(std::string id, std::uint8_t level);
using DeviceInfoFn = void (*)(std::string id, BLEDeviceInfo info);

utils::Slot<AdapterStateFn>& adapter_state_slot();
utils::Slot<ScanResultFn>& device_discovered_slot();
utils::Slot<ScanResultFn>& scan_result_slot();
utils::Slot<ConnectionStateFn>& connection_state_slot();
utils::Slot<ReceivedDataFn>& received_data_slot();
utils::Slot<BatteryLevelFn>& battery_level_slot();
utils::Slot<DeviceInfoFn>& device_info_slot();

bool has_device_info_callback();

// The call whose event this thread delivers now, for the length of the delivery. An event of a
// call given up is dropped where it meets user code, under the interpreter lock that the give-up
// is made under, so that nothing of the call is heard once its cancel() has returned.
// `reached`, when given, is set once the event has reached user code.
class DeliveryOrigin {
 public:
  explicit DeliveryOrigin(const utils::CallOffMark* origin, std::atomic<bool>* reached = nullptr);
  ~DeliveryOrigin();
  DeliveryOrigin(const DeliveryOrigin&) = delete;
  DeliveryOrigin& operator=(const DeliveryOrigin&) = delete;

 private:
  const utils::CallOffMark* saved_;
  std::atomic<bool>* saved_reached_;
};

// Asked with the interpreter lock held: the event being delivered belongs to a call given up.
bool delivery_called_off();

// Told with the interpreter lock held, after the last delivery_called_off() and right before the
// user's callable runs: the event reaches user code. A give-up, made under that lock too, then
// knows for certain whether its call's state was heard or dropped.
void delivery_reaches_user();

// The records of an adapter state and a connection state, written when the state is queued for
// its callback.
void note_adapter_state(AdapterState state);
void note_connection_state(const MacAddress& address, ConnectionState state);

// Each takes the callable out under its slot's lock and calls it after; an empty slot drops the
// event (the adapter state's raiser logs that).
void run_adapter_state_callback(AdapterState state);
void run_connection_state_callback(const MacAddress& address, ConnectionState state);
void run_device_info_callback(const MacAddress& address, BLEDeviceInfo info);
void raise_device_discovered(ScanResult result);
void raise_scan_result(ScanResult result);
void raise_received_data(const MacAddress& address, Bytes data);
void raise_battery_level(const MacAddress& address, std::uint8_t level);

}  // namespace vexa::ble::core
