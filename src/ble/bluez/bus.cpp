// The system-bus connection's life on its strand: opening, matches, the socket pump, calls in
// flight and the loss of the connection.
#include "ble/bluez/bus.hpp"

#include <sdbus-c++/sdbus-c++.h>
#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "utils/forks.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace vexa::ble::bluez {

namespace {

constexpr const char* kBluez = "org.bluez";

// Signals the object cache follows: the object manager's, property changes of BlueZ objects, and
// BlueZ leaving or joining the bus.
constexpr const char* kMatches[] = {
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.bluez'",
    "type='signal',interface='org.freedesktop.DBus.ObjectManager',path='/'",
    "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
    "path_namespace='/org/bluez'",
};

std::atomic<Bus*> g_bus{nullptr};
utils::ForkMark g_bus_made;
const utils::ForkRule bus_rule("the D-Bus connection of the BLE central", utils::InChild::Refused);
std::atomic<bool> g_halted{false};

}  // namespace

// One open connection with what watches it. Handlers hold it by shared_ptr and do nothing once it
// is no longer the bus's current link.
struct Bus::Link {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<asio::posix::stream_descriptor> socket;  // a duplicate of the bus's descriptor
  std::unique_ptr<asio::steady_timer> timer;
  // One proxy per object path, kept while a call through it is in flight or its object stands;
  // a proxy whose object BlueZ has removed goes with its last call (see Bus::forget).
  struct Held {
    std::unique_ptr<sdbus::IProxy> proxy;
    int calls = 0;
    bool gone = false;
  };
  std::map<std::string, Held> proxies;  // by object path
  std::map<std::uint64_t, ReplyHandler> in_flight;
  std::uint64_t next_call = 0;
  std::uint64_t timer_generation = 0;
  bool read_armed = false;
  bool write_armed = false;

  // The connection's own socket, which a forked child closes as it closes the ports: its copy
  // would keep this process on the bus, and BlueZ holding what it asked for, while the child lives.
  int bus_fd = -1;

  ~Link() {
    // Proxies and match slots belong to the connection and go before it.
    proxies.clear();
    if (socket) utils::close_held(socket->native_handle(), [this] { socket->close(); });
    if (connection) utils::close_held(bus_fd, [this] { connection.reset(); });
  }
};

Bus& Bus::get() {
  static Bus* bus = [] {
    auto* b = new Bus(utils::get_runtime()->executor());
    g_bus_made.mark();
    g_bus.store(b, std::memory_order_seq_cst);
    return b;
  }();
  return *bus;
}

void Bus::halt(std::chrono::milliseconds limit) {
  if (g_halted.exchange(true, std::memory_order_seq_cst)) return;
  // Built after the flag was set, a bus finds it in open() and makes no D-Bus object.
  Bus* bus = g_bus.load(std::memory_order_seq_cst);
  if (!bus) return;
  // A forked child's copy of the parent's bus: its strand is on a runtime no thread of this
  // process runs, and nothing of this process ever used it.
  if (g_bus_made.from_parent()) return;
  // The worker that takes the strand's last turn waits on this until the process is gone: it is
  // never destroyed, so exit() may run while the worker waits.
  struct Hold {
    std::mutex mutex;
    std::condition_variable cv;
    bool holding = false;
  };
  auto* hold = new Hold();
  asio::post(bus->strand_, [hold] {
    std::unique_lock lock(hold->mutex);
    hold->holding = true;
    hold->cv.notify_all();
    utils::worker_parks_until_exit();
    hold->cv.wait(lock, [] { return false; });
  });
  std::unique_lock lock(hold->mutex);
  hold->cv.wait_for(lock, limit, [hold] { return hold->holding; });
}

Bus::Bus(asio::any_io_executor executor) : strand_(asio::make_strand(std::move(executor))) {}

void Bus::set_handlers(SignalHandler on_signal, LostHandler on_lost) {
  on_signal_ = std::move(on_signal);
  on_lost_ = std::move(on_lost);
}

Result<void> Bus::open() {
  if (link_) return {};
  if (g_halted.load(std::memory_order_seq_cst)) return fail("the process is exiting");
  auto link = std::make_shared<Link>();
  try {
    link->connection = sdbus::createSystemBusConnection();
    link->bus_fd = utils::open_held([&] { return link->connection->getEventLoopPollData().fd; });
    for (const char* rule : kMatches) {
      link->connection->addMatch(
          rule,
          [this, weak = std::weak_ptr<Link>(link)](sdbus::Message& message) {
            if (weak.lock() == link_ && on_signal_) on_signal_(message);
          },
          sdbus::floating_slot);
    }
    int fd = utils::open_held([&] { return ::dup(link->bus_fd); });
    if (fd < 0) return fail("cannot watch the D-Bus socket");
    link->socket = std::make_unique<asio::posix::stream_descriptor>(strand_, fd);
    link->timer = std::make_unique<asio::steady_timer>(strand_);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  link_ = std::move(link);
  kick();
  return {};
}

void Bus::send(const std::string& path, const std::string& interface, const std::string& method,
               const std::function<void(sdbus::MethodCall&)>& fill, std::chrono::microseconds timeout,
               ReplyHandler on_reply) {
  if (auto opened = open(); !opened) {
    std::string error = opened.error().message;
    return on_reply(nullptr, &error);
  }
  auto link = link_;
  std::uint64_t id = ++link->next_call;
  try {
    auto& held = link->proxies[path];
    if (!held.proxy) held.proxy = sdbus::createProxy(*link->connection, kBluez, path);
    // An object that comes back under the path it had is a new one, with its own stand.
    held.gone = false;
    auto& proxy = held.proxy;
    auto call = proxy->createMethodCall(interface, method);
    if (fill) fill(call);
    link->in_flight.emplace(id, std::move(on_reply));
    ++held.calls;
    // The reply may only come from the pump, later on this strand, so registering first is safe.
    std::weak_ptr<Link> weak = link;
    proxy->callMethod(
        call,
        [this, weak, id, path](sdbus::MethodReply& reply, const sdbus::Error* error) {
          auto l = weak.lock();
          if (!l) return;
          auto it = l->in_flight.find(id);
          if (it == l->in_flight.end()) return;
          ReplyHandler handler = std::move(it->second);
          l->in_flight.erase(it);
          call_ended(l, path);
          if (error) {
            std::string text = error->what();
            handler(nullptr, &text);
          } else {
            handler(&reply, nullptr);
          }
        },
        static_cast<std::uint64_t>(timeout.count()));
  } catch (const std::exception& e) {
    std::string text = e.what();
    auto it = link->in_flight.find(id);
    if (it != link->in_flight.end()) {
      ReplyHandler handler = std::move(it->second);
      link->in_flight.erase(it);
      call_ended(link, path);
      handler(nullptr, &text);
    } else if (on_reply) {
      on_reply(nullptr, &text);
    }
    return;
  }
  kick();
}

void Bus::call_ended(const std::shared_ptr<Link>& link, const std::string& path) {
  auto it = link->proxies.find(path);
  if (it == link->proxies.end() || --it->second.calls != 0 || !it->second.gone) return;
  // Not from inside the proxy's own reply callback, which the proxy outlives: on a later turn.
  asio::post(strand_, [link, path] {
    auto again = link->proxies.find(path);
    if (again != link->proxies.end() && again->second.gone && again->second.calls == 0) link->proxies.erase(again);
  });
}

void Bus::forget(const std::string& path) {
  if (!link_) return;
  const std::string below = path == "/" ? path : path + "/";
  for (auto it = link_->proxies.begin(); it != link_->proxies.end();) {
    if (it->first != path && !it->first.starts_with(below)) {
      ++it;
      continue;
    }
    it->second.gone = true;
    it = it->second.calls == 0 ? link_->proxies.erase(it) : std::next(it);
  }
  VEXA_LOG(log::Level::Debug, log_target::kBleBus,
           "Removed " + path + ", object paths held: " + std::to_string(link_->proxies.size()));
}

// The connection may not be processed from inside its own callbacks: every turn of the pump is
// posted, and at most one is waiting.
void Bus::kick() {
  if (kick_posted_) return;
  kick_posted_ = true;
  asio::post(strand_, [this] {
    kick_posted_ = false;
    pump();
  });
}

void Bus::pump() {
  auto link = link_;
  if (!link) return;
  try {
    while (link_ == link && link->connection->processPendingRequest()) {
    }
  } catch (const std::exception& e) {
    if (link_ == link) lose(e.what());
    return;
  }
  if (link_ == link) arm(link);
}

void Bus::arm(const std::shared_ptr<Link>& link) {
  sdbus::IConnection::PollData poll_data = link->connection->getEventLoopPollData();
  if (!link->read_armed) {
    link->read_armed = true;
    link->socket->async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::bind_executor(strand_, [this, link](std::error_code ec) {
                               link->read_armed = false;
                               if (!ec) pump();
                             }));
  }
  if ((poll_data.events & POLLOUT) && !link->write_armed) {
    link->write_armed = true;
    link->socket->async_wait(asio::posix::stream_descriptor::wait_write,
                             asio::bind_executor(strand_, [this, link](std::error_code ec) {
                               link->write_armed = false;
                               if (!ec) pump();
                             }));
  }
  std::uint64_t generation = ++link->timer_generation;
  if (auto relative = poll_data.getRelativeTimeout()) {
    link->timer->expires_after(*relative);
    link->timer->async_wait(asio::bind_executor(strand_, [this, link, generation](std::error_code ec) {
      if (!ec && link->timer_generation == generation) pump();
    }));
  } else {
    link->timer->cancel();
  }
}

void Bus::lose(const std::string& why) {
  auto link = std::move(link_);
  std::map<std::uint64_t, ReplyHandler> in_flight = std::move(link->in_flight);
  std::string error = "D-Bus connection lost: " + why;
  for (auto& [id, handler] : in_flight) handler(nullptr, &error);
  if (on_lost_) on_lost_();
  // Pending handlers of the socket and timer hold the link; they find it is no longer current.
  link->socket->cancel();
  link->timer->cancel();
}

}  // namespace vexa::ble::bluez
