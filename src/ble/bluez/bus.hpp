// The process's one system-bus connection, driven on a strand of the module's own runtime: its
// socket is watched by Asio, its messages are processed on the strand, and method calls complete
// awaiting coroutines without any thread ever blocking on the bus.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "utils/error.hpp"

namespace sdbus {
class IConnection;
class IProxy;
class Message;
class MethodCall;
class MethodReply;
}  // namespace sdbus

namespace vexa::ble::bluez {

using Strand = asio::strand<asio::any_io_executor>;

class Bus {
 public:
  // Called on the strand with every signal the matches let through.
  using SignalHandler = std::function<void(sdbus::Message&)>;
  // Called on the strand when the connection is gone; later calls open a new one.
  using LostHandler = std::function<void()>;

  // The process-wide bus, on the module's own runtime; never destroyed.
  static Bus& get();

  // Called once the process has begun to exit, before its static objects are destroyed: nothing
  // runs on the strand from then on, so no worker touches a D-Bus object (a message, a variant,
  // the connection) while exit() destroys the library's own static ones under it. A worker of the
  // module's runtime waits out the process holding the strand. Waits at most `limit` for the
  // strand's current work; a bus not built yet is never opened afterwards.
  static void halt(std::chrono::milliseconds limit);

  const Strand& strand() const { return strand_; }

  // Set once, before the first `open`.
  void set_handlers(SignalHandler on_signal, LostHandler on_lost);

  // On the strand: opens the connection when there is none (reading DBUS_SYSTEM_BUS_ADDRESS)
  // and installs the matches. The socket is local and the match installs are answered by the
  // bus daemon itself, so this runs on the module's runtime, never on a caller's thread.
  Result<void> open();

  // On the strand: BlueZ has removed the object at `path` and those below it ("/": BlueZ has left
  // the bus). What the bus holds for them goes now, or with the last call in flight through it.
  // Logs at Debug how many object paths it holds something for then.
  void forget(const std::string& path);

  // On the strand: calls `method` of `interface` on the BlueZ object at `path`; `fill` writes
  // the arguments, `parse` reads the reply on the strand. Completes with the D-Bus error's text
  // on failure, and with "D-Bus connection lost" when the connection goes first.
  template <class R>
  asio::awaitable<Result<R>> call(std::string path, std::string interface, std::string method,
                                  std::function<void(sdbus::MethodCall&)> fill,
                                  std::function<R(sdbus::MethodReply&)> parse,
                                  std::chrono::microseconds timeout = std::chrono::microseconds::zero());

 private:
  struct Link;
  using ReplyHandler = std::function<void(sdbus::MethodReply*, const std::string* error)>;

  explicit Bus(asio::any_io_executor executor);

  void send(const std::string& path, const std::string& interface, const std::string& method,
            const std::function<void(sdbus::MethodCall&)>& fill, std::chrono::microseconds timeout,
            ReplyHandler on_reply);
  void call_ended(const std::shared_ptr<Link>& link, const std::string& path);
  void kick();
  void pump();
  void arm(const std::shared_ptr<Link>& link);
  void lose(const std::string& why);

  Strand strand_;
  SignalHandler on_signal_;
  LostHandler on_lost_;
  std::shared_ptr<Link> link_;
  bool kick_posted_ = false;
};

template <class R>
asio::awaitable<Result<R>> Bus::call(std::string path, std::string interface, std::string method,
                                     std::function<void(sdbus::MethodCall&)> fill,
                                     std::function<R(sdbus::MethodReply&)> parse, std::chrono::microseconds timeout) {
  // The initiation runs when the result is awaited, after this function has returned: it owns
  // what it uses.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(Result<R>)>(
      [this, path = std::move(path), interface = std::move(interface), method = std::move(method),
       fill = std::move(fill), parse = std::move(parse), timeout](auto handler) mutable {
        using Handler = decltype(handler);
        // The bus keeps its reply callbacks in copyable functions; the coroutine's handler moves.
        auto shared = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto complete = [shared](Result<R> r) {
          Handler h = std::move(**shared);
          shared->reset();
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        };
        send(path, interface, method, fill, timeout,
             [complete, parse = std::move(parse)](sdbus::MethodReply* reply, const std::string* error) {
               if (error) return complete(std::unexpected(Error(*error)));
               try {
                 complete(Result<R>(parse(*reply)));
               } catch (const std::exception& e) {
                 complete(std::unexpected(Error(std::string("unexpected reply: ") + e.what())));
               }
             });
      },
      asio::use_awaitable);
}

}  // namespace vexa::ble::bluez
