// The central facility on BlueZ: each operation runs on the bus strand of the module's own
// runtime, and whoever awaits it, on whichever executor, waits without blocking a thread.
#include <sdbus-c++/sdbus-c++.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "ble/bluez/model.hpp"
#include "ble/central.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/oneshot.hpp"
#include "utils/runtime.hpp"
#include "utils/timeout.hpp"

namespace vexa::ble {

namespace bluez {
namespace {

using namespace std::chrono_literals;

// How long connect waits for BlueZ to finish resolving the peripheral's services.
constexpr auto kServicesResolvedLimit = 30s;
// How long the exit waits for the bus strand's current work before it goes on regardless.
constexpr auto kHaltLimit = 5s;
// Connecting may take a radio's full connection time-out and a retry.
constexpr auto kConnectTimeout = std::chrono::duration_cast<std::chrono::microseconds>(60s);

using Unit = std::monostate;

template <class T>
asio::awaitable<T> on_bus(std::function<asio::awaitable<T>()> body) {
  co_return co_await asio::co_spawn(Model::get().bus().strand(), std::move(body), asio::use_awaitable);
}

// GCC 12 may destroy twice a temporary of class type that a co_await expression creates: every
// awaited call here is made in one statement and awaited in the next.
asio::awaitable<Result<void>> call_void(std::string path, std::string interface, std::string method,
                                        std::function<void(sdbus::MethodCall&)> fill,
                                        std::chrono::microseconds timeout) {
  std::function<Unit(sdbus::MethodReply&)> parse = [](sdbus::MethodReply&) { return Unit{}; };
  auto op = Model::get().bus().call<Unit>(std::move(path), std::move(interface), std::move(method), std::move(fill),
                                          std::move(parse), timeout);
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> call_void(std::string path, std::string interface, std::string method) {
  return call_void(std::move(path), std::move(interface), std::move(method), {}, std::chrono::microseconds::zero());
}

// BlueZ's answer to a Connect of a device whose link is up, as the bus renders its error.
constexpr std::string_view kAlreadyConnected = "[org.bluez.Error.AlreadyConnected]";

// What a Connect ends with on the strand: an exception, or its result (true when this Connect
// brought the link up, false when the link was up already).
using ConnectOutcome = std::pair<std::exception_ptr, Result<bool>>;

bool brought_up(const ConnectOutcome& outcome) { return !outcome.first && outcome.second.value_or(false); }

// Between a Connect on the strand and the caller who may stop waiting for it: the outcome reaches
// exactly one of them. The caller, if it still waits when the Connect ends; otherwise the Connect
// itself, which then answers for the link it brought up.
class Handover {
 public:
  explicit Handover(utils::OneShotSender<ConnectOutcome> sender) : sender_(std::move(sender)) {}

  // On the strand, once: false when the caller has given up.
  bool deliver(ConnectOutcome outcome) {
    std::lock_guard lock(mutex_);
    if (given_up_) return false;
    sender_.send(std::move(outcome));
    return true;
  }

  // The caller's give-up, which returns what was delivered before it and that nobody will read.
  std::optional<ConnectOutcome> give_up(utils::OneShotReceiver<ConnectOutcome>& receiver) {
    std::lock_guard lock(mutex_);
    given_up_ = true;
    return receiver.try_recv();
  }

 private:
  std::mutex mutex_;
  bool given_up_ = false;
  utils::OneShotSender<ConnectOutcome> sender_;
};

// On the strand, which owns it as it owns every call it makes: it ends with Disconnect's answer or
// the bus's loss, and is parked for good with the strand when the process exits.
asio::awaitable<void> take_down_late_link(std::string path, LateLinkClaim claim) {
  auto claiming = claim();
  std::shared_ptr<void> held = co_await std::move(claiming);
  if (!held) co_return;
  auto op = call_void(path, kDeviceInterface, "Disconnect");
  auto done = co_await std::move(op);
  if (done) co_return;
  // Logged elsewhere: the record may wait for the interpreter, and the strand is the bus's.
  asio::post(utils::get_runtime()->executor(), [why = std::move(done.error().message)] {
    VEXA_LOG(log::Level::Error, log_target::kBleLib, "Failed to take down the link of a given-up connect: " + why);
  });
}

void take_down_late_link_on_bus(const std::string& path, LateLinkClaim claim) {
  asio::co_spawn(Model::get().bus().strand(), take_down_late_link(path, std::move(claim)), asio::detached);
}

// A Connect whose caller may give up waiting: cancelling the wait ends it at once with an error,
// so that the caller's turn is free for a later call (a pending Connect ends when Disconnect is
// called), while the Connect runs on to its own end on the strand. A link it then brings up for
// nobody is taken down again.
asio::awaitable<Result<void>> connect_or_give_up(std::string path, std::function<asio::awaitable<Result<bool>>()> body,
                                                 LateLinkClaim claim) {
  auto [sender, receiver] = utils::make_oneshot<ConnectOutcome>();
  auto handover = std::make_shared<Handover>(std::move(sender));
  asio::co_spawn(Model::get().bus().strand(), std::move(body),
                 [handover, path, claim](std::exception_ptr ep, Result<bool> r) {
                   ConnectOutcome outcome{ep, std::move(r)};
                   const bool up = brought_up(outcome);
                   if (!handover->deliver(std::move(outcome)) && up) take_down_late_link_on_bus(path, claim);
                 });
  std::optional<std::expected<ConnectOutcome, utils::OneShotClosed>> got;
  try {
    auto recv = receiver.recv();
    got.emplace(co_await std::move(recv));
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
  }
  if (!got) {
    if (auto missed = handover->give_up(receiver); missed && brought_up(*missed))
      take_down_late_link_on_bus(path, std::move(claim));
    co_return fail("Operation canceled");
  }
  if (!*got) co_return fail("D-Bus call ended without an outcome");
  if ((*got)->first) std::rethrow_exception((*got)->first);
  if (!(*got)->second) co_return std::unexpected((*got)->second.error());
  co_return Result<void>{};
}

template <class T>
class QueueStream final : public Stream<T> {
 public:
  explicit QueueStream(std::shared_ptr<utils::AsyncQueue<T>> queue) : queue_(std::move(queue)) {}
  ~QueueStream() override { queue_->close(); }
  asio::awaitable<std::optional<T>> next() override { return queue_->pop(); }
  void close() override { queue_->close(); }

 private:
  std::shared_ptr<utils::AsyncQueue<T>> queue_;
};

class BluezPeripheral final : public Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
 public:
  BluezPeripheral(std::string path, PeripheralId id) : path_(std::move(path)), id_(id) {}
  ~BluezPeripheral() override {
    if (queue_) queue_->close();
  }

  PeripheralId id() const override { return id_; }

  asio::awaitable<Result<std::optional<PeripheralProperties>>> properties() override {
    auto self = shared_from_this();
    return on_bus<Result<std::optional<PeripheralProperties>>>(
        [self]() -> asio::awaitable<Result<std::optional<PeripheralProperties>>> {
          const DeviceObject* device = Model::get().device(self->path_);
          if (!device) co_return std::optional<PeripheralProperties>{};
          PeripheralProperties p;
          p.address = device->address.value_or(self->id_.address);
          p.local_name = device->name;
          p.rssi = device->rssi;
          p.services = device->uuids;
          p.manufacturer_data = device->manufacturer_data;
          co_return std::optional<PeripheralProperties>(std::move(p));
        });
  }

  asio::awaitable<Result<bool>> is_connected() override {
    auto self = shared_from_this();
    return on_bus<Result<bool>>([self]() -> asio::awaitable<Result<bool>> {
      const DeviceObject* device = Model::get().device(self->path_);
      if (!device) co_return fail("Peripheral not found");
      co_return device->connected;
    });
  }

  asio::awaitable<Result<void>> connect(LateLinkClaim claim) override {
    auto self = shared_from_this();
    std::function<asio::awaitable<Result<bool>>()> body = [self]() -> asio::awaitable<Result<bool>> {
      const DeviceObject* device = Model::get().device(self->path_);
      if (!device) co_return fail("Peripheral not found");
      if (device->connected) co_return false;
      auto op = call_void(self->path_, kDeviceInterface, "Connect", {}, kConnectTimeout);
      auto connected = co_await std::move(op);
      // The link came up by another's Connect after this one looked (a given-up connect's, kept
      // for this call): it is up, and the connect goes on with it.
      if (!connected && connected.error().message.starts_with(kAlreadyConnected)) co_return false;
      if (!connected) co_return std::unexpected(connected.error());
      co_return true;
    };
    return connect_or_give_up(path_, std::move(body), std::move(claim));
  }

  void take_down_late_link(LateLinkClaim claim) override { take_down_late_link_on_bus(path_, std::move(claim)); }

  asio::awaitable<Result<void>> disconnect() override {
    auto self = shared_from_this();
    return on_bus<Result<void>>([self]() -> asio::awaitable<Result<void>> {
      if (!Model::get().device(self->path_)) co_return fail("Peripheral not found");
      auto op = call_void(self->path_, kDeviceInterface, "Disconnect");
      co_return co_await std::move(op);
    });
  }

  asio::awaitable<Result<void>> discover_services() override {
    auto self = shared_from_this();
    auto resolve =
        on_bus<Result<std::vector<Characteristic>>>([self]() -> asio::awaitable<Result<std::vector<Characteristic>>> {
          Model& model = Model::get();
          const auto deadline = std::chrono::steady_clock::now() + kServicesResolvedLimit;
          for (;;) {
            const DeviceObject* device = model.device(self->path_);
            if (!device) co_return fail("Peripheral not found");
            if (device->services_resolved) break;
            if (!device->connected) co_return fail("Peripheral disconnected");
            auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
              co_return fail("Timed out waiting for services to be resolved");
            }
            auto change = model.next_change(self->path_);
            auto wait = utils::with_timeout(change->wait(), left);
            (void)co_await std::move(wait);
          }
          co_return model.characteristics(self->path_);
        });
    auto found = co_await std::move(resolve);
    if (!found) co_return std::unexpected(found.error());
    std::lock_guard lock(mutex_);
    characteristics_ = std::move(*found);
    co_return Result<void>{};
  }

  std::vector<Characteristic> characteristics() const override {
    std::lock_guard lock(mutex_);
    return characteristics_;
  }

  asio::awaitable<Result<void>> subscribe(const Characteristic& characteristic) override {
    auto self = shared_from_this();
    std::string handle = characteristic.handle;
    return on_bus<Result<void>>([self, handle]() -> asio::awaitable<Result<void>> {
      // Watching starts before the subscription, so that no value sent right after it is lost.
      self->watch();
      auto op = call_void(handle, kCharacteristicInterface, "StartNotify");
      co_return co_await std::move(op);
    });
  }

  asio::awaitable<Result<Bytes>> read(const Characteristic& characteristic) override {
    std::string handle = characteristic.handle;
    return on_bus<Result<Bytes>>([handle]() -> asio::awaitable<Result<Bytes>> {
      std::function<void(sdbus::MethodCall&)> fill = [](sdbus::MethodCall& call) {
        call << std::map<std::string, sdbus::Variant>{};
      };
      std::function<Bytes(sdbus::MethodReply&)> parse = [](sdbus::MethodReply& reply) {
        Bytes value;
        reply >> value;
        return value;
      };
      auto op = Model::get().bus().call<Bytes>(handle, kCharacteristicInterface, "ReadValue", std::move(fill),
                                               std::move(parse));
      co_return co_await std::move(op);
    });
  }

  asio::awaitable<Result<std::unique_ptr<NotificationStream>>> notifications() override {
    auto self = shared_from_this();
    return on_bus<Result<std::unique_ptr<NotificationStream>>>(
        [self]() -> asio::awaitable<Result<std::unique_ptr<NotificationStream>>> {
          auto queue = self->watch();
          std::lock_guard lock(self->mutex_);
          self->queue_.reset();
          co_return std::unique_ptr<NotificationStream>(new QueueStream<Notification>(std::move(queue)));
        });
  }

 private:
  // On the strand: the queue that collects this handle's notifications, made on first need.
  std::shared_ptr<NotificationQueue> watch() {
    std::lock_guard lock(mutex_);
    if (!queue_) {
      queue_ = std::make_shared<NotificationQueue>();
      const DeviceObject* device = Model::get().device(path_);
      // A link that is already down has nothing more to send.
      if (!device || !device->connected) {
        queue_->close();
      } else {
        Model::get().watch_device(path_, queue_);
      }
    }
    return queue_;
  }

  const std::string path_;
  const PeripheralId id_;
  mutable std::mutex mutex_;
  std::vector<Characteristic> characteristics_;
  std::shared_ptr<NotificationQueue> queue_;  // until a stream takes it
};

class BluezAdapter final : public Adapter, public std::enable_shared_from_this<BluezAdapter> {
 public:
  explicit BluezAdapter(std::string path) : path_(std::move(path)) {}

  std::string key() const override { return path_; }

  asio::awaitable<Result<std::string>> adapter_info() override {
    auto self = shared_from_this();
    return on_bus<Result<std::string>>([self]() -> asio::awaitable<Result<std::string>> {
      if (auto loaded = co_await Model::get().load(); !loaded) co_return std::unexpected(loaded.error());
      const auto& adapters = Model::get().adapters();
      auto it = adapters.find(self->path_);
      if (it == adapters.end()) co_return fail("Adapter not found: " + self->path_);
      std::string name = self->path_.substr(self->path_.rfind('/') + 1);
      co_return name + " (" + it->second.address + ")";
    });
  }

  asio::awaitable<Result<std::unique_ptr<EventStream>>> events() override {
    auto self = shared_from_this();
    return on_bus<Result<std::unique_ptr<EventStream>>>(
        [self]() -> asio::awaitable<Result<std::unique_ptr<EventStream>>> {
          if (auto loaded = co_await Model::get().load(); !loaded) co_return std::unexpected(loaded.error());
          if (!Model::get().adapters().contains(self->path_)) co_return fail("Adapter not found: " + self->path_);
          auto queue = std::make_shared<EventQueue>();
          Model::get().watch_adapter(self->path_, queue);
          co_return std::unique_ptr<EventStream>(new QueueStream<CentralEvent>(std::move(queue)));
        });
  }

  asio::awaitable<Result<void>> start_scan(std::vector<Uuid> services) override {
    auto self = shared_from_this();
    return on_bus<Result<void>>([self, services = std::move(services)]() -> asio::awaitable<Result<void>> {
      if (auto loaded = co_await Model::get().load(); !loaded) co_return std::unexpected(loaded.error());
      std::vector<std::string> texts;
      for (const auto& u : services) texts.push_back(to_string(u));
      std::function<void(sdbus::MethodCall&)> fill = [texts = std::move(texts)](sdbus::MethodCall& call) {
        std::map<std::string, sdbus::Variant> filter{
            {"UUIDs", sdbus::Variant(texts)},
            {"Transport", sdbus::Variant(std::string("le"))},
        };
        call << filter;
      };
      auto set_filter = call_void(self->path_, kAdapterInterface, "SetDiscoveryFilter", std::move(fill),
                                  std::chrono::microseconds::zero());
      auto filtered = co_await std::move(set_filter);
      if (!filtered) co_return filtered;
      auto start = call_void(self->path_, kAdapterInterface, "StartDiscovery");
      co_return co_await std::move(start);
    });
  }

  asio::awaitable<Result<void>> stop_scan() override {
    auto self = shared_from_this();
    return on_bus<Result<void>>([self]() -> asio::awaitable<Result<void>> {
      if (auto loaded = co_await Model::get().load(); !loaded) co_return std::unexpected(loaded.error());
      auto op = call_void(self->path_, kAdapterInterface, "StopDiscovery");
      co_return co_await std::move(op);
    });
  }

  asio::awaitable<Result<std::shared_ptr<Peripheral>>> peripheral(PeripheralId id) override {
    auto self = shared_from_this();
    return on_bus<Result<std::shared_ptr<Peripheral>>>(
        [self, id]() -> asio::awaitable<Result<std::shared_ptr<Peripheral>>> {
          if (auto loaded = co_await Model::get().load(); !loaded) co_return std::unexpected(loaded.error());
          auto path = Model::get().find_device(self->path_, id.address);
          if (!path) {
            // Its announcement may still be on the way: ask BlueZ before giving up.
            if (auto loaded = co_await Model::get().load(true); !loaded) co_return std::unexpected(loaded.error());
            path = Model::get().find_device(self->path_, id.address);
          }
          if (!path) co_return fail("Peripheral not found");
          co_return std::shared_ptr<Peripheral>(std::make_shared<BluezPeripheral>(*path, id));
        });
  }

 private:
  const std::string path_;
};

class BluezCentral final : public Central {
 public:
  asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
    return on_bus<Result<std::vector<std::shared_ptr<Adapter>>>>(
        []() -> asio::awaitable<Result<std::vector<std::shared_ptr<Adapter>>>> {
          // Listed afresh: an adapter BlueZ has just announced is among them.
          if (auto loaded = co_await Model::get().load(true); !loaded) co_return std::unexpected(loaded.error());
          std::vector<std::shared_ptr<Adapter>> out;
          // The map orders adapters by object path: the first is the central.
          for (const auto& [path, adapter] : Model::get().adapters())
            out.push_back(std::make_shared<BluezAdapter>(path));
          co_return out;
        });
  }
};

}  // namespace
}  // namespace bluez

std::shared_ptr<Central> platform_central() {
  static auto* central = new std::shared_ptr<Central>(std::make_shared<bluez::BluezCentral>());
  return *central;
}

void halt_platform_central() { bluez::Bus::halt(bluez::kHaltLimit); }

}  // namespace vexa::ble
