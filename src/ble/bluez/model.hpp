// What BlueZ holds, mirrored on the bus strand: adapters, devices and their GATT objects, kept
// current from the object manager's signals, and the event and notification queues that follow
// them.
#pragma once

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/bluez/bus.hpp"
#include "ble/bluez/objects.hpp"
#include "ble/central.hpp"
#include "utils/async_queue.hpp"
#include "utils/oneshot.hpp"

namespace vexa::ble::bluez {

using EventQueue = utils::AsyncQueue<CentralEvent>;
using NotificationQueue = utils::AsyncQueue<Notification>;

// Unknown while BlueZ has not said whether the adapter is powered.
AdapterState adapter_state(const AdapterObject& adapter);

// Everything but `get` runs on the bus strand.
class Model {
 public:
  static Model& get();

  Bus& bus() { return bus_; }

  // Opens the bus and reads BlueZ's objects, unless they are read already and `refresh` is false.
  // A refresh reads them again: its reply comes after every signal BlueZ sent before it, so what a
  // caller knows BlueZ to hold is there afterwards.
  asio::awaitable<Result<void>> load(bool refresh = false);

  const std::map<std::string, AdapterObject>& adapters() const { return adapters_; }
  const DeviceObject* device(const std::string& path) const;
  // The path of the device with this address under the adapter, if BlueZ has one.
  std::optional<std::string> find_device(const std::string& adapter, const MacAddress& address) const;
  // The device's characteristics in handle order (BlueZ's object paths sort that way).
  std::vector<Characteristic> characteristics(const std::string& device) const;

  // Events of the adapter from now on, after a state update with its state as it stands; the
  // queue is closed when the adapter goes.
  void watch_adapter(const std::string& adapter, std::shared_ptr<EventQueue> queue);
  // Values of the device's characteristics from now on; closed when its link drops, it goes, or a
  // later queue takes its place.
  void watch_device(const std::string& device, std::shared_ptr<NotificationQueue> queue);
  // Set at the device's next change, at its removal and when the bus is lost.
  std::shared_ptr<utils::OneShotEvent> next_change(const std::string& device);

 private:
  Model();

  void on_signal(sdbus::Message& message);
  void forget_all();
  void interfaces_added(const std::string& path, const std::map<std::string, PropertyMap>& interfaces);
  void interfaces_removed(const std::string& path, const std::vector<std::string>& interfaces);
  void properties_changed(const std::string& path, const std::string& interface, const PropertyMap& changed,
                          const std::vector<std::string>& invalidated);
  void device_changed(const std::string& path, const DeviceObject& before, const DeviceObject& after,
                      const PropertyMap& changed, const std::vector<std::string>& invalidated);
  void remove_adapter(const std::string& path);
  void remove_device(const std::string& path);
  void emit(const std::string& adapter, const CentralEvent& event);
  void end_notifications(const std::string& device);
  void wake(const std::string& device);
  std::string adapter_of(const std::string& device_path, const DeviceObject& device) const;

  Bus& bus_;
  bool loaded_ = false;
  std::map<std::string, AdapterObject> adapters_;
  std::map<std::string, DeviceObject> devices_;
  std::map<std::string, ServiceObject> services_;
  std::map<std::string, CharacteristicObject> characteristics_;
  std::map<std::string, std::vector<std::shared_ptr<EventQueue>>> adapter_watchers_;
  std::map<std::string, std::vector<std::shared_ptr<NotificationQueue>>> device_watchers_;
  std::map<std::string, std::vector<std::shared_ptr<utils::OneShotEvent>>> device_waiters_;
};

}  // namespace vexa::ble::bluez
