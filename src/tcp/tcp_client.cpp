#include "tcp/tcp_client.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "proto/byte_list.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "utils/timeout.hpp"

namespace vexa::tcp {

namespace {

constexpr const char* kConnectFailed = "Failed to connect to TCP server: ";
constexpr const char* kSendFailed = "Failed to send command to TCP server: ";

std::string timed_out_text(std::chrono::steady_clock::duration limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms % 1000 == 0) return "Connection timed out after " + std::to_string(ms / 1000) + " s";
  return "Connection timed out after " + std::to_string(ms) + " ms";
}

}  // namespace

TcpLink::TcpLink(std::unique_ptr<TcpConnection> connection)
    : connection_(std::move(connection)), sender_(TcpDataChannel::create(kTcpChannelCapacity)) {}

std::shared_ptr<TcpLink::Receive> TcpLink::attach(
    const proto::MessageParser& parser, const asio::any_io_executor& executor,
    const std::function<bool(const std::shared_ptr<utils::CallOffMark>&)>& join) {
  std::optional<TcpDataChannel::Receiver> receiver;
  std::shared_ptr<Receive> receive;
  bool fresh = false;
  {
    std::lock_guard lock(mutex_);
    if (!sender_) return nullptr;
    const void* channel = parser.channel_id();
    auto it = std::find_if(receives_.begin(), receives_.end(), [&](const auto& r) { return r->channel == channel; });
    if (it != receives_.end() && (*it)->mark->join()) {
      receive = *it;
    } else {
      // A task whose starts have all given up is on its way out: a new one takes its place.
      if (it != receives_.end()) receives_.erase(it);
      receive = std::make_shared<Receive>(executor);
      receive->channel = channel;
      fresh = true;
    }
    if (join && !join(receive->mark)) {
      receive->mark->call_off();
      return nullptr;
    }
    if (!fresh) return receive;
    receives_.push_back(receive);
    receiver.emplace(sender_->subscribe());
  }
  proto::MessageParser copy(parser);
  copy.set_origin(receive->mark);
  asio::co_spawn(receive->strand, receive_tcp_data(std::move(*receiver), std::move(copy)),
                 asio::bind_cancellation_slot(receive->signal.slot(), [receive](std::exception_ptr) {}));
  return receive;
}

void TcpLink::detach(const std::shared_ptr<Receive>& receive) {
  if (!receive->mark->called_off()) return;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(receives_.begin(), receives_.end(), receive);
    if (it != receives_.end()) receives_.erase(it);
  }
  asio::post(receive->strand, [receive] { receive->signal.emit(asio::cancellation_type::all); });
}

std::optional<TcpDataChannel::Receiver> TcpLink::subscribe() {
  std::lock_guard lock(mutex_);
  if (!sender_) return std::nullopt;
  return sender_->subscribe();
}

std::optional<TcpDataChannel::Sender> TcpLink::sender() {
  std::lock_guard lock(mutex_);
  return sender_;
}

void TcpLink::stop_publishing() {
  std::optional<TcpDataChannel::Sender> released;  // dropped unlocked
  std::lock_guard lock(mutex_);
  released.swap(sender_);
}

std::shared_ptr<TcpLink> SharedTcpStream::current() const {
  std::lock_guard lock(mutex_);
  return link_;
}

void SharedTcpStream::set(std::shared_ptr<TcpLink> link) {
  std::lock_guard lock(mutex_);
  link_.swap(link);
}

void SharedTcpStream::clear_if(const TcpLink* link) {
  std::shared_ptr<TcpLink> released;  // dropped unlocked
  std::lock_guard lock(mutex_);
  if (link_.get() == link) released.swap(link_);
}

TcpClient::TcpClient(IpAddress address, std::uint16_t port, asio::any_io_executor executor,
                     std::chrono::steady_clock::duration connect_timeout)
    : address_(address),
      port_(port),
      executor_(std::move(executor)),
      connect_timeout_(connect_timeout),
      stream_(std::make_shared<SharedTcpStream>()) {}

namespace {

// A start's own give-up mark; the connection it made or reused and the receive task it uses,
// under the client's lock; and the mark of that task, which its call-off lets go.
struct ConnectRecord {
  std::shared_ptr<utils::CallOffMark> mark = std::make_shared<utils::CallOffMark>();
  std::shared_ptr<TcpLink> link;
  std::shared_ptr<TcpLink::Receive> receive;
  std::mutex joining;
  std::shared_ptr<utils::CallOffMark> joined;  // under `joining`
};

// How a start joins the mark of the receive task it uses: refused once the start is given up,
// so that either the call-off finds the mark to let go or the start backs out.
std::function<bool(const std::shared_ptr<utils::CallOffMark>&)> joiner(const std::shared_ptr<ConnectRecord>& record) {
  if (!record) return {};
  return [record](const std::shared_ptr<utils::CallOffMark>& mark) {
    std::lock_guard lock(record->joining);
    if (record->mark->called_off()) return false;
    record->joined = mark;
    return true;
  };
}

// The start, with `record` null for a caller that never gives it up.
asio::awaitable<Result<void>> connect_at(SharedTcpClient client, proto::MessageParser parser,
                                         std::function<void(const proto::MessageParser&)> on_connected,
                                         std::shared_ptr<ConnectRecord> record) {
  auto locked = co_await client.lock();
  TcpClient& c = *locked;
  auto given_up = [&] { return record && record->mark->called_off(); };
  if (given_up()) throw std::system_error(asio::error::operation_aborted);
  VEXA_LOG(log::Level::Info, log_target::kTcpClient, "tcp data stream subscribe");

  if (auto link = c.stream()->current()) {
    VEXA_LOG(log::Level::Warn, log_target::kTcpClient, "Connection already exists.");
    if (on_connected) on_connected(parser);
    // A connection whose read task is ending as we look is about to leave the slot: connect anew.
    if (auto receive = link->attach(parser, c.executor(), joiner(record))) {
      link->hold();
      if (record) {
        record->link = link;
        record->receive = std::move(receive);
      }
      co_return Result<void>{};
    }
    if (given_up()) throw std::system_error(asio::error::operation_aborted);
  }

  const std::string text = address_text(c.address(), c.port());
  VEXA_LOG(log::Level::Info, log_target::kTcpClient, "Connecting to " + text);
  auto attempt =
      co_await utils::with_timeout(open_tcp_connection(c.executor(), c.address(), c.port()), c.connect_timeout());
  if (!attempt) co_return fail(kConnectFailed + timed_out_text(c.connect_timeout()));
  if (!*attempt) co_return fail(kConnectFailed + attempt->error().message);
  if (given_up()) {
    // Given up while connecting: the connection goes before anyone could use it.
    (**attempt)->close();
    throw std::system_error(asio::error::operation_aborted);
  }
  VEXA_LOG(log::Level::Debug, log_target::kTcpClient, "Connection established");
  // A connected socket is writable at once; reads wait for readability in the read task.
  VEXA_LOG(log::Level::Debug, log_target::kTcpClient, "TcpStream ready");

  auto link = std::make_shared<TcpLink>(std::move(**attempt));
  // Dispatch first, then the parser's receiver, then the reader: no chunk and no message of the
  // new connection is published before someone is there to take it.
  if (on_connected) on_connected(parser);
  auto receive = link->attach(parser, c.executor(), joiner(record));
  if (!receive) {
    // Given up as it was joining: the same.
    link->connection().close();
    throw std::system_error(asio::error::operation_aborted);
  }
  link->hold();
  VEXA_LOG(log::Level::Debug, log_target::kTcpClient, "tcp enable_listening");
  // In the slot before the read task starts, so that a connection ending at once is taken out.
  c.stream()->set(link);
  if (record) {
    record->link = link;
    record->receive = std::move(receive);
  }
  asio::co_spawn(asio::make_strand(c.executor()), listen_tcp_stream(link, c.stream()), asio::detached);
  VEXA_LOG(log::Level::Debug, log_target::kTcpClient, "TcpStream enabled");
  VEXA_LOG(log::Level::Info, log_target::kTcpClient, "Connected to " + text);
  co_return Result<void>{};
}

// The give-up of a start that has ended, at its own place in the client's line: what only this
// start used goes; what a start before or after it uses stays.
asio::awaitable<void> take_back(SharedTcpClient client, std::shared_ptr<ConnectRecord> record) {
  auto locked = co_await client.lock();
  std::shared_ptr<TcpLink> link = record->link;
  if (!link) co_return;
  link->detach(record->receive);
  if (!link->release() || locked->stream()->current() != link) co_return;
  // Out of the slot first, as at any end: a command from now on finds no connection.
  link->give_up();
  locked->stream()->clear_if(link.get());
  link->connection().close();
}

}  // namespace

asio::awaitable<Result<void>> tcp_connect(SharedTcpClient client, proto::MessageParser parser,
                                          std::function<void(const proto::MessageParser&)> on_connected) {
  return connect_at(std::move(client), std::move(parser), std::move(on_connected), nullptr);
}

TcpStart tcp_connect_start(SharedTcpClient client, proto::MessageParser parser,
                           std::function<void(const proto::MessageParser&)> on_connected,
                           asio::any_io_executor executor) {
  auto record = std::make_shared<ConnectRecord>();
  auto undo = [client, record] {
    // At once, with the start's own mark: a task that no other start uses publishes nothing that
    // reaches anyone from here on.
    {
      std::lock_guard lock(record->joining);
      if (auto joined = std::exchange(record->joined, nullptr)) joined->call_off();
    }
    return take_back(client.reserved(), record);
  };
  return utils::give_up_through(record->mark,
                                connect_at(std::move(client), std::move(parser), std::move(on_connected), record),
                                std::move(executor), std::move(undo));
}

asio::awaitable<Result<std::uint32_t>> send_command_async(SharedTcpClient client, std::uint32_t msg_id,
                                                          std::vector<std::uint8_t> data) {
  auto locked = co_await client.lock();
  std::shared_ptr<TcpLink> link = locked->stream()->current();
  if (!link) co_return fail(std::string(kSendFailed) + "No active connection");
  VEXA_LOG(log::Level::Trace, log_target::kTcpClient, "Sending message with ID: " + std::to_string(msg_id));
  if (std::error_code ec = co_await link->connection().write_all(data)) co_return fail(kSendFailed + error_text(ec));
  co_return msg_id;
}

asio::awaitable<void> listen_tcp_stream(std::shared_ptr<TcpLink> link, std::shared_ptr<SharedTcpStream> stream) {
  std::optional<TcpDataChannel::Sender> sender = link->sender();
  std::vector<std::uint8_t> buffer(kTcpReadBufferSize);
  TcpConnection& connection = link->connection();
  std::string ending;  // the Warn record of the connection's end
  while (sender) {
    TcpRead read = connection.try_read(buffer);
    if (read.error == asio::error::would_block || read.error == asio::error::try_again) {
      // Idle: the task sleeps in the reactor until the peer sends, closes or fails.
      if (std::error_code ec = co_await connection.wait_readable()) {
        ending = "Failed to read: " + error_text(ec);
        break;
      }
      continue;
    }
    if (read.error == asio::error::eof) {
      ending = "Connection closed by peer.";
      break;
    }
    if (read.error) {
      ending = "Failed to read: " + error_text(read.error);
      break;
    }
    VEXA_LOG(log::Level::Trace, log_target::kTcpClient, "tcp read " + std::to_string(read.bytes) + " bytes");
    if (read.bytes > kTcpLargeRead) {
      VEXA_LOG(log::Level::Warn, log_target::kTcpClient, "tcp read " + std::to_string(read.bytes) + " bytes");
    }
    const std::span<const std::uint8_t> bytes(buffer.data(), read.bytes);
    VEXA_LOG(log::Level::Trace, log_target::kTcpClient, "Received data: " + proto::decimal_list(bytes));
    if (sender->send(TcpChunk(bytes.begin(), bytes.end())) == 0) {
      VEXA_LOG(log::Level::Error, log_target::kTcpClient,
               "Failed to send message: SendError(" + proto::decimal_list(bytes) + ")");
    }
  }
  // Out of the slot first, so a command sent from now on finds no connection rather than a
  // closed socket; then closed. The record comes after, so whoever sees it finds the client
  // ready to connect again. The channel ends with this task, and the receive tasks with it.
  link->stop_publishing();
  stream->clear_if(link.get());
  connection.close();
  if (!link->given_up()) VEXA_LOG(log::Level::Warn, log_target::kTcpClient, ending);
}

asio::awaitable<void> receive_tcp_data(TcpDataChannel::Receiver receiver, proto::MessageParser parser) {
  VEXA_LOG(log::Level::Debug, log_target::kTcpClient, "Starting receive tcp data");
  for (;;) {
    auto chunk = co_await receiver.recv_shared();
    if (chunk) {
      parser.receive_data(**chunk);
      continue;
    }
    if (const auto* lagged = std::get_if<utils::Lagged>(&chunk.error())) {
      VEXA_LOG(log::Level::Error, log_target::kTcpClient,
               "Error receiving tcp data: Lagged(" + std::to_string(lagged->skipped) + ")");
      continue;
    }
    // The connection has ended: nothing more will complete a frame the parser still holds.
    parser.end_of_stream();
    co_return;
  }
}

}  // namespace vexa::tcp
