// Mirroring BlueZ's objects from its signals, and turning their changes into central events and
// notifications.
#include "ble/bluez/model.hpp"

#include <sdbus-c++/sdbus-c++.h>

namespace vexa::ble::bluez {

namespace {

// Keeps maps of adapters, devices, services and characteristics keyed by object path, and tells
// watchers when they change. load() fills the maps from one GetManagedObjects reply and sets
// loaded_; from then on on_signal() hands each signal to a handler that updates the maps through
// apply(). Device and adapter changes go through emit() to the queues of the owning adapter, and
// characteristic values go to the queue of the owning device. When BlueZ's bus name changes hands,
// forget_all() empties everything, so callers must load and register again. There are no locks:
// the maps and lists rely on running on one strand.
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

using ManagedObjects = std::map<sdbus::ObjectPath, std::map<std::string, PropertyMap>>;

// Object paths nest, so an owner can be read from the path alone: "/org/bluez/hci0/dev_A" gives
// "/org/bluez/hci0". A path with its only slash in front, such as "/org", gives the root "/", and
// so does a text without a slash.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool has(const PropertyMap& map, const char* name) { return map.find(name) != map.end(); }

// Fills in only the kind and, when it is known, the address. Callers that announce advertisement
// data add the one payload field that fits the kind.
CentralEvent device_event(CentralEvent::Kind kind, const DeviceObject& device) {
  CentralEvent event{kind, {}, {}, {}, {}, AdapterState::Unknown};
  if (device.address) event.id.address = *device.address;
  return event;
}

// Delivers and prunes in one pass: a queue whose push returns false is taken off the list, so
// watchers that are finished need no separate unregistering.
template <class Queue, class T>
void push_all(std::vector<std::shared_ptr<Queue>>& queues, const T& value) {
  std::erase_if(queues, [&](const std::shared_ptr<Queue>& q) { return !q->push(value); });
}

}  // namespace

AdapterState adapter_state(const AdapterObject& adapter) {
  if (!adapter.powered) return AdapterState::Unknown;
  return *adapter.powered ? AdapterState::PoweredOn : AdapterState::PoweredOff;
}

Model& Model::get() {
  // Allocated once and never destroyed, so the `this` held by the bus handlers stays valid even
  // while other statics are torn down at exit.
  static Model* model = new Model();
  return *model;
}

Model::Model() : bus_(Bus::get()) {
  bus_.set_handlers([this](sdbus::Message& m) { on_signal(m); }, [this] { forget_all(); });
}

// The maps are replaced only after a good reply. If opening or reading fails, they and loaded_
// stay as they were. Filling them here emits no events; watchers hear only of what signals bring.
asio::awaitable<Result<void>> Model::load(bool refresh) {
  if (loaded_ && !refresh) co_return Result<void>{};
  if (auto opened = bus_.open(); !opened) co_return std::unexpected(opened.error());
  // Made in one statement and awaited in the next: GCC 12 may destroy a temporary of class type
  // twice when a co_await expression creates it.
  std::function<ManagedObjects(sdbus::MethodReply&)> parse = [](sdbus::MethodReply& reply) {
    ManagedObjects out;
    reply >> out;
    return out;
  };
  auto op = bus_.call<ManagedObjects>("/", kObjectManager, "GetManagedObjects", {}, std::move(parse));
  auto objects = co_await std::move(op);
  if (!objects) co_return std::unexpected(objects.error());
  // Cleared rather than merged, so that objects missing from the new reply do not linger. Pointers
  // from device() taken before a refresh are invalid after this.
  adapters_.clear();
  devices_.clear();
  services_.clear();
  characteristics_.clear();
  // One path can carry several interfaces; those that match none of the four are passed over
  // without creating an entry.
  for (const auto& [path, interfaces] : *objects) {
    for (const auto& [interface, properties] : interfaces) {
      if (interface == kAdapterInterface) apply(adapters_[path], properties, {});
      if (interface == kDeviceInterface) apply(devices_[path], properties, {});
      if (interface == kServiceInterface) apply(services_[path], properties);
      if (interface == kCharacteristicInterface) apply(characteristics_[path], properties);
    }
  }
  // Opens the gate in on_signal(). Nothing suspends between the reply and this line, so no signal
  // handled on the strand can see the maps half filled.
  loaded_ = true;
  co_return Result<void>{};
}

// The pointer refers into the map, so it lasts only until the device is removed, a refresh or
// forget_all(). Do not keep it across a co_await.
const DeviceObject* Model::device(const std::string& path) const {
  auto it = devices_.find(path);
  return it == devices_.end() ? nullptr : &it->second;
}

std::optional<std::string> Model::find_device(const std::string& adapter, const MacAddress& address) const {
  for (const auto& [path, device] : devices_) {
    // The same address can exist under more than one adapter, so both must match. A device whose
    // address is not known compares unequal to every address.
    if (device.address == address && adapter_of(path, device) == adapter) return path;
  }
  return std::nullopt;
}

// Joins characteristics to services to find their device. A characteristic is left out while its
// service is not in the mirror or either UUID is unset, so the list can be incomplete until those
// have arrived.
std::vector<Characteristic> Model::characteristics(const std::string& device) const {
  std::vector<Characteristic> out;
  for (const auto& [path, characteristic] : characteristics_) {
    // Falls back on the path when the property has not been given:
    // ".../dev_A/service0010/char0011" belongs to ".../dev_A/service0010", whose own parent is the
    // device ".../dev_A".
    const std::string& service_path = characteristic.service.empty() ? parent_of(path) : characteristic.service;
    auto service = services_.find(service_path);
    if (service == services_.end() || !service->second.uuid || !characteristic.uuid) continue;
    const std::string& owner = service->second.device.empty() ? parent_of(service_path) : service->second.device;
    if (owner != device) continue;
    out.push_back(Characteristic{*characteristic.uuid, *service->second.uuid, characteristic.properties, path});
  }
  return out;
}

void Model::watch_adapter(const std::string& adapter, std::shared_ptr<EventQueue> queue) {
  // Told in the same turn of the strand as the watch begins, so no change falls between.
  auto it = adapters_.find(adapter);
  AdapterState state = it == adapters_.end() ? AdapterState::Unknown : adapter_state(it->second);
  queue->push(CentralEvent{CentralEvent::Kind::StateUpdate, {}, {}, {}, {}, state});
  auto& queues = adapter_watchers_[adapter];
  // Closed queues are dropped here as well as in push_all(), so repeated watching of an adapter
  // that sends no events does not make the list grow.
  std::erase_if(queues, [](const auto& q) { return q->closed(); });
  queues.push_back(std::move(queue));
}

void Model::watch_device(const std::string& device, std::shared_ptr<NotificationQueue> queue) {
  // The queue before it ends here, in the same step: it keeps what came until now, the new one
  // gets what comes from now on, and no value reaches both.
  auto& queues = device_watchers_[device];
  for (auto& q : queues) q->close();
  queues.assign(1, std::move(queue));
}

// Registers for one change only, since wake() discards the events it sets. Call it before checking
// the state or starting the operation to be waited on, or a change in between is missed. The
// device need not be in the mirror.
std::shared_ptr<utils::OneShotEvent> Model::next_change(const std::string& device) {
  auto event = utils::OneShotEvent::create();
  device_waiters_[device].push_back(event);
  return event;
}

void Model::on_signal(sdbus::Message& message) {
  const std::string interface = message.getInterfaceName();
  const std::string member = message.getMemberName();
  try {
    // Tested ahead of loaded_, so a change of owner is acted on even when nothing has been read
    // yet.
    if (member == "NameOwnerChanged") {
      std::string name, old_owner, new_owner;
      message >> name >> old_owner >> new_owner;
      // BlueZ went away or came back: what the mirror holds no longer stands.
      if (name == "org.bluez") {
        forget_all();
        bus_.forget("/");
      }
    } else if (!loaded_) {
      // Until the objects are read, changes have nothing to apply to; the read brings them.
    } else if (interface == kObjectManager && member == "InterfacesAdded") {
      // The extraction order must match the signal's signature. In each branch everything is
      // extracted before the mirror is touched, so a message that fails to parse leaves it
      // unchanged.
      sdbus::ObjectPath path;
      std::map<std::string, PropertyMap> interfaces;
      message >> path >> interfaces;
      interfaces_added(path, interfaces);
    } else if (interface == kObjectManager && member == "InterfacesRemoved") {
      sdbus::ObjectPath path;
      std::vector<std::string> interfaces;
      message >> path >> interfaces;
      interfaces_removed(path, interfaces);
    } else if (interface == kProperties && member == "PropertiesChanged") {
      std::string changed_interface;
      PropertyMap changed;
      std::vector<std::string> invalidated;
      message >> changed_interface >> changed >> invalidated;
      properties_changed(message.getPath(), changed_interface, changed, invalidated);
    }
  } catch (const sdbus::Error&) {
    // A signal of an unexpected shape is not BlueZ's; it is skipped.
  }
}

void Model::forget_all() {
  // The lists are taken out before anyone is told. Should a woken caller register again at once,
  // its entry lands in the fresh maps and is not closed along with the old ones.
  auto adapter_watchers = std::move(adapter_watchers_);
  auto device_watchers = std::move(device_watchers_);
  auto waiters = std::move(device_waiters_);
  adapter_watchers_.clear();
  device_watchers_.clear();
  device_waiters_.clear();
  adapters_.clear();
  devices_.clear();
  services_.clear();
  characteristics_.clear();
  // Makes the next load() read again even without `refresh`, and makes on_signal() ignore object
  // changes until then.
  loaded_ = false;
  CentralEvent gone{CentralEvent::Kind::StateUpdate, {}, {}, {}, {}, AdapterState::Unknown};
  for (auto& [path, queues] : adapter_watchers) {
    for (auto& q : queues) {
      // Pushed before the close, so that the Unknown state is the last event a watcher finds in
      // its queue.
      q->push(gone);
      q->close();
    }
  }
  for (auto& [path, queues] : device_watchers) {
    for (auto& q : queues) q->close();
  }
  for (auto& [path, events] : waiters) {
    for (auto& e : events) e->set();
  }
}

void Model::interfaces_added(const std::string& path, const std::map<std::string, PropertyMap>& interfaces) {
  for (const auto& [interface, properties] : interfaces) {
    if (interface == kAdapterInterface) {
      apply(adapters_[path], properties, {});
    } else if (interface == kDeviceInterface) {
      auto it = devices_.find(path);
      // A path already mirrored is handled as a property change, not as a new device, so it is
      // reported as discovered only if its RSSI had been absent and is now given.
      if (it != devices_.end()) {
        DeviceObject before = it->second;
        apply(it->second, properties, {});
        device_changed(path, before, it->second, properties, {});
        continue;
      }
      DeviceObject& device = devices_[path];
      // Must come before adapter_of() and the events, which read the adapter and address set here.
      apply(device, properties, {});
      const std::string adapter = adapter_of(path, device);
      // Discovery goes out first, so a watcher knows the device before its advertisement data
      // arrives. Each payload follows as its own event, and empty ones are left out.
      emit(adapter, device_event(CentralEvent::Kind::DeviceDiscovered, device));
      if (!device.manufacturer_data.empty()) {
        CentralEvent e = device_event(CentralEvent::Kind::ManufacturerDataAdvertisement, device);
        e.manufacturer_data = device.manufacturer_data;
        emit(adapter, e);
      }
      if (!device.service_data.empty()) {
        CentralEvent e = device_event(CentralEvent::Kind::ServiceDataAdvertisement, device);
        e.service_data = device.service_data;
        emit(adapter, e);
      }
      if (!device.uuids.empty()) {
        CentralEvent e = device_event(CentralEvent::Kind::ServicesAdvertisement, device);
        e.services = device.uuids;
        emit(adapter, e);
      }
    } else if (interface == kServiceInterface) {
      apply(services_[path], properties);
    } else if (interface == kCharacteristicInterface) {
      apply(characteristics_[path], properties);
    }
  }
}

// A service or characteristic is simply erased, with no event. A characteristic whose service went
// first stays until its own removal, and characteristics() skips it meanwhile.
void Model::interfaces_removed(const std::string& path, const std::vector<std::string>& interfaces) {
  for (const auto& interface : interfaces) {
    if (interface == kAdapterInterface) {
      remove_adapter(path);
      bus_.forget(path);
    }
    if (interface == kDeviceInterface) {
      remove_device(path);
      bus_.forget(path);
    }
    if (interface == kServiceInterface) services_.erase(path);
    if (interface == kCharacteristicInterface) characteristics_.erase(path);
  }
}

// Changes to a path that is not in the mirror are dropped, not turned into new entries: a partial
// change would make an object without its address or UUID.
void Model::properties_changed(const std::string& path, const std::string& interface, const PropertyMap& changed,
                               const std::vector<std::string>& invalidated) {
  if (interface == kCharacteristicInterface) {
    auto it = characteristics_.find(path);
    if (it == characteristics_.end()) return;
    apply(it->second, changed);
    // The value is passed on and not kept in the mirror. A change without one, such as new flags,
    // notifies nobody.
    auto value = changed_value(changed);
    if (!value || !it->second.uuid) return;
    const std::string& service_path = it->second.service.empty() ? parent_of(path) : it->second.service;
    auto service = services_.find(service_path);
    // If the service is unknown or names no device, the owner is taken from the path, so a
    // notification still reaches its watcher.
    const std::string device = service != services_.end() && !service->second.device.empty() ? service->second.device
                                                                                             : parent_of(service_path);
    auto watchers = device_watchers_.find(device);
    if (watchers != device_watchers_.end())
      push_all(watchers->second, Notification{*it->second.uuid, std::move(*value)});
  } else if (interface == kDeviceInterface) {
    auto it = devices_.find(path);
    if (it == devices_.end()) return;
    // apply() writes in place, so the old state is copied first for device_changed() to compare
    // with.
    DeviceObject before = it->second;
    apply(it->second, changed, invalidated);
    device_changed(path, before, it->second, changed, invalidated);
  } else if (interface == kAdapterInterface) {
    auto it = adapters_.find(path);
    if (it == adapters_.end()) return;
    std::optional<bool> before = it->second.powered;
    apply(it->second, changed, invalidated);
    // Stays silent when power is not concerned. Going from on to off is sent as PoweredOff, an
    // invalidated value that was known is sent as Unknown, and a Powered that repeats the same
    // value is sent again.
    if (before == it->second.powered && !has(changed, "Powered")) return;
    emit(path, CentralEvent{CentralEvent::Kind::StateUpdate, {}, {}, {}, {}, adapter_state(it->second)});
  } else if (interface == kServiceInterface) {
    auto it = services_.find(path);
    if (it != services_.end()) apply(it->second, changed);
  }
}

// Sends one discovered or updated event for every change, then any connection change, then the
// advertisement data, and last wakes the waiters. The mirror already holds the new state
// throughout.
void Model::device_changed(const std::string& path, const DeviceObject& before, const DeviceObject& after,
                           const PropertyMap& changed, const std::vector<std::string>& invalidated) {
  const std::string adapter = adapter_of(path, after);
  // BlueZ keeps devices it has seen; one that comes back into range shows by its RSSI reappearing.
  bool reappeared = has(changed, "RSSI") && !before.rssi;
  emit(adapter,
       device_event(reappeared ? CentralEvent::Kind::DeviceDiscovered : CentralEvent::Kind::DeviceUpdated, after));
  // Compares states instead of looking for the property, so a repeated Connected value sends no
  // second event.
  if (before.connected != after.connected) {
    emit(adapter,
         device_event(after.connected ? CentralEvent::Kind::DeviceConnected : CentralEvent::Kind::DeviceDisconnected,
                      after));
    if (!after.connected) end_notifications(path);
  }
  // Looks at `changed` as well as the stored data; otherwise every RSSI update would announce the
  // old data again.
  if (has(changed, "ManufacturerData") && !after.manufacturer_data.empty()) {
    CentralEvent e = device_event(CentralEvent::Kind::ManufacturerDataAdvertisement, after);
    e.manufacturer_data = after.manufacturer_data;
    emit(adapter, e);
  }
  if (has(changed, "ServiceData") && !after.service_data.empty()) {
    CentralEvent e = device_event(CentralEvent::Kind::ServiceDataAdvertisement, after);
    e.service_data = after.service_data;
    emit(adapter, e);
  }
  if (has(changed, "UUIDs") && !after.uuids.empty()) {
    CentralEvent e = device_event(CentralEvent::Kind::ServicesAdvertisement, after);
    e.services = after.uuids;
    emit(adapter, e);
  }
  // Any property change ends the wait, so a waiter has to check the state it wants and call
  // next_change() again if it is not there yet.
  wake(path);
}

void Model::remove_adapter(const std::string& path) {
  adapters_.erase(path);
  auto watchers = adapter_watchers_.find(path);
  if (watchers == adapter_watchers_.end()) return;
  // Taken out and erased before the pushes, so the loop does not depend on the map entry while
  // queues are being told.
  auto queues = std::move(watchers->second);
  adapter_watchers_.erase(watchers);
  CentralEvent gone{CentralEvent::Kind::StateUpdate, {}, {}, {}, {}, AdapterState::Unknown};
  for (auto& q : queues) {
    q->push(gone);
    q->close();
  }
}

void Model::remove_device(const std::string& path) {
  auto it = devices_.find(path);
  if (it == devices_.end()) return;
  // Moved out before the erase, because the disconnect event below still needs its address and
  // adapter.
  DeviceObject device = std::move(it->second);
  devices_.erase(it);
  // The trailing slash keeps the match to true children: "/x/dev_1/" does not take in
  // "/x/dev_10/service0001".
  const std::string prefix = path + "/";
  std::erase_if(services_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  std::erase_if(characteristics_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  // Removal of a connected device counts as a disconnect; one that was not connected goes without
  // an event. Its notification queue and waiters are released in both cases.
  if (device.connected) emit(adapter_of(path, device), device_event(CentralEvent::Kind::DeviceDisconnected, device));
  end_notifications(path);
  wake(path);
}

// Events for an adapter nobody watches are dropped, not stored for later watchers.
void Model::emit(const std::string& adapter, const CentralEvent& event) {
  auto it = adapter_watchers_.find(adapter);
  if (it != adapter_watchers_.end()) push_all(it->second, event);
}

// The map entry goes too, so after a reconnect the caller must use watch_device() again with a new
// queue.
void Model::end_notifications(const std::string& device) {
  auto it = device_watchers_.find(device);
  if (it == device_watchers_.end()) return;
  auto queues = std::move(it->second);
  device_watchers_.erase(it);
  for (auto& q : queues) q->close();
}

void Model::wake(const std::string& device) {
  auto it = device_waiters_.find(device);
  if (it == device_waiters_.end()) return;
  // The list is detached before the events are set, so a waiter that registers again waits for the
  // next change and is not set by this one.
  auto events = std::move(it->second);
  device_waiters_.erase(it);
  for (auto& e : events) e->set();
}

// Prefers the device's Adapter property and uses the parent path only while that has not been
// received.
std::string Model::adapter_of(const std::string& device_path, const DeviceObject& device) const {
  return device.adapter.empty() ? parent_of(device_path) : device.adapter;
}

}  // namespace vexa::ble::bluez
