// The BLE central facility the module works through: adapters, their events, peripherals and
// their GATT characteristics. Linux implements it on BlueZ; another platform adds its own beside.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/address.hpp"
#include "ble/uuid.hpp"
#include "utils/error.hpp"

namespace vexa::ble {

using Bytes = std::vector<std::uint8_t>;
using ManufacturerData = std::map<std::uint16_t, Bytes>;

enum class AdapterState : std::uint8_t { Unknown = 0, PoweredOn = 1, PoweredOff = 2 };

// A peripheral is named by its Bluetooth address on this platform.
struct PeripheralId {
  MacAddress address{};
  friend bool operator==(const PeripheralId&, const PeripheralId&) = default;
};

// "PeripheralId(0A:1B:2C:3D:4E:5F)": how log records show an identifier.
std::string debug_text(const PeripheralId& id);

struct CentralEvent {
  enum class Kind : std::uint8_t {
    DeviceDiscovered,
    DeviceUpdated,
    DeviceConnected,
    DeviceDisconnected,
    ManufacturerDataAdvertisement,
    ServiceDataAdvertisement,
    ServicesAdvertisement,
    StateUpdate,
  };
  Kind kind;
  PeripheralId id;                             // every kind but StateUpdate
  ManufacturerData manufacturer_data;          // ManufacturerDataAdvertisement
  std::map<Uuid, Bytes> service_data;          // ServiceDataAdvertisement
  std::vector<Uuid> services;                  // ServicesAdvertisement
  AdapterState state = AdapterState::Unknown;  // StateUpdate
};

struct PeripheralProperties {
  MacAddress address{};
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;
  std::vector<Uuid> services;  // advertised service UUIDs
  ManufacturerData manufacturer_data;
};

// GATT characteristic property bits, as the characteristic declaration carries them.
namespace char_props {
inline constexpr std::uint8_t kBroadcast = 0x01;
inline constexpr std::uint8_t kRead = 0x02;
inline constexpr std::uint8_t kWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kWrite = 0x08;
inline constexpr std::uint8_t kNotify = 0x10;
inline constexpr std::uint8_t kIndicate = 0x20;
inline constexpr std::uint8_t kAuthenticatedSignedWrites = 0x40;
inline constexpr std::uint8_t kExtendedProperties = 0x80;
}  // namespace char_props

struct Characteristic {
  Uuid uuid;
  Uuid service_uuid;
  std::uint8_t properties = 0;
  std::string handle;  // the facility's own reference (the BlueZ object path)
};

// "Characteristic { uuid: ..., service_uuid: ..., properties: 0x12 }".
std::string debug_text(const Characteristic& characteristic);

struct Notification {
  Uuid uuid;
  Bytes value;
};

// A stream of values that ends (nullopt) when its source goes away.
template <class T>
class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<std::optional<T>> next() = 0;
  // Ends the stream from the consumer's side: `next` drains what is queued, then ends.
  virtual void close() = 0;
};

using EventStream = Stream<CentralEvent>;
using NotificationStream = Stream<Notification>;

// A caller that stops waiting for a connect is answered at once, while the platform's own attempt
// may run on (BlueZ keeps a connection pending until the peripheral comes in reach). Should that
// attempt bring the link up after all, the platform takes it down again, on its own side, holding
// what the claim ends with; a claim that ends with nothing says that the link is a later call's.
using LateLinkClaim = std::function<asio::awaitable<std::shared_ptr<void>>()>;

// Handles are shared: copies refer to the same adapter or peripheral. Every operation may be
// awaited from any executor; the facility does its own bus work elsewhere.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual PeripheralId id() const = 0;
  // nullopt when the facility knows nothing of the peripheral any more.
  virtual asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() = 0;
  virtual asio::awaitable<Result<bool>> is_connected() = 0;
  // A link that was up before is left to its owner, whatever the caller does.
  virtual asio::awaitable<Result<void>> connect(LateLinkClaim claim) = 0;
  // For a connect whose caller gave up after this handle's connect brought the link up: the link
  // is taken down on the platform's side as a late one is. Returns at once.
  virtual void take_down_late_link(LateLinkClaim claim) = 0;
  virtual asio::awaitable<Result<void>> disconnect() = 0;
  // Waits until the services are known, then reads them; `characteristics` lists them after.
  virtual asio::awaitable<Result<void>> discover_services() = 0;
  // In the peripheral's handle order.
  virtual std::vector<Characteristic> characteristics() const = 0;
  virtual asio::awaitable<Result<void>> subscribe(const Characteristic& characteristic) = 0;
  virtual asio::awaitable<Result<Bytes>> read(const Characteristic& characteristic) = 0;
  // The values of subscribed characteristics, from the first subscription of this handle on.
  // Ends when the link drops, the peripheral goes away, or another handle of it subscribes: from
  // that subscription on, values go to the other handle's stream alone.
  virtual asio::awaitable<Result<std::unique_ptr<NotificationStream>>> notifications() = 0;
};

class Adapter {
 public:
  virtual ~Adapter() = default;
  // Stable for the adapter's life; two handles of one adapter have the same key.
  virtual std::string key() const = 0;
  virtual asio::awaitable<Result<std::string>> adapter_info() = 0;
  // Events from now on, the first a state update with the adapter's state as the stream finds
  // it; ends when the adapter goes away.
  virtual asio::awaitable<Result<std::unique_ptr<EventStream>>> events() = 0;
  virtual asio::awaitable<Result<void>> start_scan(std::vector<Uuid> services) = 0;
  virtual asio::awaitable<Result<void>> stop_scan() = 0;
  virtual asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) = 0;
};

class Central {
 public:
  virtual ~Central() = default;
  virtual asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
};

// The platform's central, made on first use and kept for the process.
std::shared_ptr<Central> platform_central();

// Once the process has begun to exit, before its static objects are destroyed: the central's bus
// work stops for good, since the libraries it uses destroy their own static objects at exit while
// the runtime's workers live on. Bounded; builds nothing that was not used.
void halt_platform_central();

}  // namespace vexa::ble
