// The TCP client: one server address, at most one connection at a time, a read task that
// publishes what the connection brings, and receive tasks that feed it to message parsers.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "proto/msg_parser.hpp"
#include "tcp/ip_address.hpp"
#include "tcp/tcp_connection.hpp"
#include "utils/broadcast.hpp"
#include "utils/call_off.hpp"
#include "utils/error.hpp"
#include "utils/shared_guarded.hpp"

namespace vexa::tcp {

// What one read returned, 1 to kTcpReadBufferSize bytes.
using TcpChunk = std::vector<std::uint8_t>;
using TcpDataChannel = utils::BroadcastChannel<TcpChunk>;

inline constexpr std::size_t kTcpChannelCapacity = 16384;
inline constexpr std::size_t kTcpReadBufferSize = 40960;
// A read longer than this is logged at Warn: the reader is close to its buffer's end.
inline constexpr std::size_t kTcpLargeRead = 40000;
inline constexpr std::chrono::seconds kTcpConnectTimeout{10};

// One open connection: its socket, the channel its read task publishes each chunk on, and the
// parser channels that a receive task feeds from it. The channel lives as long as the
// connection: when the read task ends, its receivers take what is left and end too, each
// releasing its parser copy, so a later connection starts every parser afresh.
class TcpLink {
 public:
  // The receive task of one parser channel. Its parser copy publishes with `mark`, which every
  // start using the task holds; once all of them have given up it is stopped.
  struct Receive {
    explicit Receive(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
    const void* channel = nullptr;
    std::shared_ptr<utils::CallOffMark> mark = std::make_shared<utils::CallOffMark>();
    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // emitted on the strand only
  };

  explicit TcpLink(std::unique_ptr<TcpConnection> connection);

  TcpConnection& connection() { return *connection_; }

  // The receive task that feeds `parser` from this connection: the one for the parser's channel
  // that runs already, joined (its mark has one more holder), or a new one on `executor` fed by a
  // copy of `parser`. The receiver is subscribed before this returns, so it gets every chunk
  // published afterwards. `join` runs with the task's mark before it is used and may refuse it
  // (the start was given up meanwhile): nothing is started then. None once the read task has
  // ended, or when `join` refused.
  std::shared_ptr<Receive> attach(const proto::MessageParser& parser, const asio::any_io_executor& executor,
                                  const std::function<bool(const std::shared_ptr<utils::CallOffMark>&)>& join = {});
  // Stops `receive` unless a start still holds its mark.
  void detach(const std::shared_ptr<Receive>& receive);
  // A receiver of the chunks published from now on; none once the read task has ended.
  std::optional<TcpDataChannel::Receiver> subscribe();
  // The sender, for the read task; none once it has ended.
  std::optional<TcpDataChannel::Sender> sender();
  // Called by the read task as it ends: no receiver or receive task is added afterwards.
  void stop_publishing();
  // The starts that use this connection, counted under the client's lock: one more, one fewer
  // (true when none is left).
  void hold() { ++holders_; }
  bool release() { return --holders_ == 0; }
  // Every start that used this connection was given up: its end is no news to anyone.
  void give_up() { given_up_ = true; }
  bool given_up() const { return given_up_; }

 private:
  std::unique_ptr<TcpConnection> connection_;
  std::atomic<bool> given_up_ = false;
  int holders_ = 0;
  std::mutex mutex_;
  std::optional<TcpDataChannel::Sender> sender_;
  std::vector<std::shared_ptr<Receive>> receives_;  // one per parser channel
};

// The stream slot: the connection in use, if any. Emptied by the read task when the connection
// ends, so the next connect makes a new one.
class SharedTcpStream {
 public:
  std::shared_ptr<TcpLink> current() const;
  void set(std::shared_ptr<TcpLink> link);
  // Empties the slot if it still holds `link`.
  void clear_if(const TcpLink* link);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TcpLink> link_;
};

class TcpClient {
 public:
  // Opens nothing. Connections, the read task and the receive tasks run on `executor`.
  TcpClient(IpAddress address, std::uint16_t port, asio::any_io_executor executor,
            std::chrono::steady_clock::duration connect_timeout = kTcpConnectTimeout);

  const IpAddress& address() const { return address_; }
  std::uint16_t port() const { return port_; }
  const asio::any_io_executor& executor() const { return executor_; }
  std::chrono::steady_clock::duration connect_timeout() const { return connect_timeout_; }
  const std::shared_ptr<SharedTcpStream>& stream() const { return stream_; }

 private:
  IpAddress address_;
  std::uint16_t port_;
  asio::any_io_executor executor_;
  std::chrono::steady_clock::duration connect_timeout_;
  // Shared with the read task, which empties it when the connection ends.
  std::shared_ptr<SharedTcpStream> stream_;
};

using SharedTcpClient = utils::SharedGuarded<TcpClient>;

// Runs with the client locked. Connects unless a connection is in place, then starts the receive
// task that feeds `parser` (a copy of the caller's, on the same message channel) unless that
// connection has one for this parser's channel already. `on_connected` runs once the connection
// is there and before any chunk can reach the parser: the place to start the message dispatch.
// The attempt is limited to the client's connect time-out. Failure:
// "Failed to connect to TCP server: " and the system's text.
asio::awaitable<Result<void>> tcp_connect(SharedTcpClient client, proto::MessageParser parser,
                                          std::function<void(const proto::MessageParser&)> on_connected = {});

// A start, and the way its caller gives it up.
using TcpStart = utils::WithCallOff<Result<void>>;

// tcp_connect, for a caller that may give it up. `client` has taken its place in the line; a
// give-up's own place is served on `executor`. A start called off before its connection is in
// place closes its attempt and throws operation_aborted. Once it has ended, its give-up drops at
// once every message of a receive task no other start uses, then, at a place in the client's line
// taken at the call-off, stops that task and closes the connection unless another start uses it
// (one made before or after, which made it or reused it): out of the slot and closed, its read
// task ending without a record. Calls made afterwards find nothing of this start.
TcpStart tcp_connect_start(SharedTcpClient client, proto::MessageParser parser,
                           std::function<void(const proto::MessageParser&)> on_connected,
                           asio::any_io_executor executor);

// Writes `data` unchanged (no framing; `msg_id` is not sent) and returns `msg_id`. Failure:
// "Failed to send command to TCP server: " and "No active connection" or the system's text.
asio::awaitable<Result<std::uint32_t>> send_command_async(SharedTcpClient client, std::uint32_t msg_id,
                                                          std::vector<std::uint8_t> data);

// The read task of one connection: reads whenever the socket is readable, publishes each chunk,
// and when the connection ends empties the slot (if it still holds the link) and closes it.
asio::awaitable<void> listen_tcp_stream(std::shared_ptr<TcpLink> link, std::shared_ptr<SharedTcpStream> stream);

// Feeds every chunk of `receiver` to `parser` until the channel ends.
asio::awaitable<void> receive_tcp_data(TcpDataChannel::Receiver receiver, proto::MessageParser parser);

}  // namespace vexa::tcp
