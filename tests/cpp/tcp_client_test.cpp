// The TCP client against a peer on loopback that the test plays with plain sockets: connecting,
// the bytes a command writes, replies reaching the parser, the end of a connection and the next
// one, a refused port, the connect time-out, IPv6; and the read task against a scripted
// connection: the read records, waiting for readability, the receive task's loss record.
#include "tcp/tcp_client.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "generated/tutel_proto.hpp"
#include "log_capture.hpp"
#include "proto_test_support.hpp"
#include "utils/oneshot.hpp"
#include "utils_test_pool.hpp"

namespace vexa::tcp {
namespace {

using test::Bytes;
using test::Rec;
using utils::Closed;
using utils::OneShotEvent;
using utils::RecvError;
using utils::TryRecvError;
using utils::testing::eventually;
using utils::testing::kStuckAfter;
using utils::testing::Pool;
using utils::testing::result_of;
using Level = log::Level;

constexpr std::string_view kTarget = "vexa_device_sdk::utils::tcp_client";

// A kit reply (Dongle2App) carrying `id`, as a device sends it.
Bytes reply(std::uint32_t id) {
  tutel_proto::DongleApp m;
  m.msg_id = id;
  return test::kit_frame(2, 1, m.encode());
}

std::uint32_t reply_id(const proto::ParsedMessage& item) {
  const auto* kit = item.message.tutel();
  const auto* m = kit ? kit->get_if<tutel_proto::DongleApp>() : nullptr;
  return m ? m->msg_id : 0;
}

// ---- the peer -----------------------------------------------------------------------------------

// A listening socket on the loopback address of one family, and the connections it accepted.
class Peer {
 public:
  explicit Peer(int family = AF_INET, int backlog = 8) : family_(family) {
    listener_ = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, backlog) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  }
  ~Peer() {
    for (int fd : fds_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }

  bool ok() const { return port_ != 0; }
  int listener() const { return listener_; }
  std::uint16_t port() const { return port_; }
  IpAddress address() const { return *parse_ip_address(family_ == AF_INET ? "127.0.0.1" : "::1"); }

  // The next connection, waited for.
  int accept() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms()) != 1) return -1;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

  void send(int fd, const Bytes& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Exactly `n` bytes; fewer if the connection ends or nothing comes for a long time.
  Bytes read(int fd, std::size_t n) {
    Bytes got;
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait_ms()) != 1) break;
      std::uint8_t buf[4096];
      const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

  // The peer's end of writing: the client reads the end of the stream, and the peer still reads.
  void shut_writing(int fd) { ::shutdown(fd, SHUT_WR); }

  // True once the client has closed its end of `fd`: the peer reads the end of the stream.
  bool sees_close(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms()) != 1) return false;
    std::uint8_t byte;
    return ::recv(fd, &byte, 1, 0) == 0;
  }

  // Closes gracefully, or with a reset when `reset`.
  void close(int fd, bool reset = false) {
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
    std::erase(fds_, fd);
  }

 private:
  static int wait_ms() { return static_cast<int>(std::chrono::milliseconds(kStuckAfter).count()); }

  int family_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fds_;
};

// A port on which nothing listens: bound, never listened on, so nobody else gets it meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The client's socket of the connection the peer accepted as `peer_fd`, as the inode that names it
// for as long as any descriptor of this process refers to it; nullopt if none is found.
std::optional<ino_t> client_socket_of(int peer_fd) {
  sockaddr_storage client{};
  socklen_t client_len = sizeof client;
  if (::getpeername(peer_fd, reinterpret_cast<sockaddr*>(&client), &client_len) != 0) return std::nullopt;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (fd == peer_fd || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (len != client_len || std::memcmp(&local, &client, len) != 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0) return st.st_ino;
  }
  return std::nullopt;
}

// Whether a descriptor of this process still refers to the socket `inode`.
bool process_holds_socket(ino_t inode) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode) return true;
  }
  return false;
}

// ---- the client under test ----------------------------------------------------------------------

class TcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { test::log_capture().clear(); }

  SharedTcpClient client_of(const Peer& peer, std::chrono::steady_clock::duration timeout = kTcpConnectTimeout) {
    return SharedTcpClient(TcpClient(peer.address(), peer.port(), pool.executor(), timeout));
  }

  Result<void> connect(const SharedTcpClient& client, const proto::MessageParser& parser) {
    auto f = pool.spawn(tcp_connect(client, parser));
    return result_of(f);
  }

  Result<std::uint32_t> send(const SharedTcpClient& client, std::uint32_t id, Bytes data) {
    auto f = pool.spawn(send_command_async(client, id, std::move(data)));
    return result_of(f);
  }

  // The next item of `rx`, waited for.
  std::expected<proto::ParsedMessage, RecvError> next(proto::ParsedMessageChannel::Receiver& rx) {
    // The future's value must be default-constructible.
    auto receive = [](proto::ParsedMessageChannel::Receiver& r)
        -> asio::awaitable<std::optional<std::expected<proto::ParsedMessage, RecvError>>> {
      co_return co_await r.recv();
    };
    auto f = pool.spawn(receive(rx));
    return *result_of(f);
  }

  // Ids of every message until the channel ends: every copy of the parser is gone by then, so
  // each receive task has delivered all it ever will.
  std::vector<std::uint32_t> ids_until_closed(proto::ParsedMessageChannel::Receiver& rx) {
    std::vector<std::uint32_t> ids;
    for (auto item = next(rx); item; item = next(rx)) ids.push_back(reply_id(*item));
    return ids;
  }

  std::vector<std::string> messages(Level level) { return test::log_capture().messages(level, kTarget); }

  // Waits until the read task has logged `reads` reads in all.
  bool reads_logged(std::size_t reads) {
    return eventually([&] { return messages(Level::Trace).size() >= 2 * reads; });
  }

  // Waits until `connections` connections have written their record of the end (the peer's close
  // or a failed read), the last record a connection's read task writes.
  bool ended(std::size_t connections) {
    return eventually([&] {
      const auto warnings = messages(Level::Warn);
      return static_cast<std::size_t>(std::count_if(warnings.begin(), warnings.end(), [](const std::string& m) {
               return m == "Connection closed by peer." || m.starts_with("Failed to read: ");
             })) >= connections;
    });
  }

  Pool pool;
};

TEST_F(TcpClientTest, SendWithoutConnectionFails) {
  Peer peer;
  auto r = send(client_of(peer), 1, {1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to send command to TCP server: No active connection");
}

TEST_F(TcpClientTest, ConnectsAndWritesExactlyTheData) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  auto client = client_of(peer);
  proto::MessageParser parser("dev", proto::MsgType::Tutel);
  ASSERT_TRUE(connect(client, parser));
  const int fd = peer.accept();
  ASSERT_GE(fd, 0);

  auto sent = send(client, 4294967295u, {0xAB, 0x00});
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 4294967295u);
  EXPECT_EQ(peer.read(fd, 2), (Bytes{0xAB, 0x00}));
  // Nothing at all for empty data: the next byte the peer reads is the next command's.
  EXPECT_EQ(send(client, 7, {}), 7u);
  EXPECT_EQ(send(client, 8, {0x42}), 8u);
  EXPECT_EQ(peer.read(fd, 1), (Bytes{0x42}));

  // The peer goes; the read task ends, takes the connection out of the client and records the end.
  auto rx = parser.subscribe();
  parser = proto::MessageParser("other", proto::MsgType::Tutel);
  peer.close(fd);
  ASSERT_TRUE(ended(1));
  EXPECT_TRUE(ids_until_closed(rx).empty());

  const std::string at = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(messages(Level::Info),
            (std::vector<std::string>{"tcp data stream subscribe", "Connecting to " + at, "Connected to " + at}));
  // The receive task logs from its own task, so its record's place among these is not fixed.
  auto debug = messages(Level::Debug);
  std::erase(debug, "Starting receive tcp data");
  EXPECT_EQ(debug, (std::vector<std::string>{"Connection established", "TcpStream ready", "tcp enable_listening",
                                             "TcpStream enabled"}));
  EXPECT_EQ(messages(Level::Debug).size(), 5u);
  EXPECT_EQ(messages(Level::Trace),
            (std::vector<std::string>{"Sending message with ID: 4294967295", "Sending message with ID: 7",
                                      "Sending message with ID: 8"}));
  EXPECT_EQ(messages(Level::Warn), std::vector<std::string>{"Connection closed by peer."});
  auto after = send(client, 9, {1});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "Failed to send command to TCP server: No active connection");
}

TEST_F(TcpClientTest, RepliesSplitAcrossReadsReachTheParser) {
  Peer peer;
  auto client = client_of(peer);
  std::optional<proto::MessageParser> parser(std::in_place, "kit-1", proto::MsgType::Tutel);
  auto rx = parser->subscribe();
  ASSERT_TRUE(connect(client, *parser));
  parser.reset();  // the receive task's copy is the last sender
  const int fd = peer.accept();

  Bytes stream = test::cat({reply(1), reply(2), reply(3), reply(4)});
  // Odd pieces, each read on its own: frames are cut inside their header, payload and check value.
  std::size_t sent = 0, reads = 0;
  for (std::size_t piece : {1, 6, 13, 3, 17, 2}) {
    peer.send(fd, Bytes(stream.begin() + sent, stream.begin() + sent + piece));
    sent += piece;
    ASSERT_TRUE(reads_logged(++reads));
  }
  peer.send(fd, Bytes(stream.begin() + sent, stream.end()));  // the rest in one go
  peer.close(fd);

  std::vector<std::string> ids;
  for (auto item = next(rx); item; item = next(rx)) {
    EXPECT_EQ(item->device_id, "kit-1");
    ids.push_back(std::to_string(reply_id(*item)));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"}));
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(messages(Level::Trace).front(), "tcp read 1 bytes");
  EXPECT_EQ(messages(Level::Trace)[1], "Received data: [" + std::to_string(stream[0]) + "]");
}

// The two ways a peer ends a connection, with the client's record of each.
struct Ending {
  bool reset;
  std::string warn;
};
const Ending kEndings[] = {{false, "Connection closed by peer."},
                           {true, "Failed to read: Connection reset by peer (os error 104)"}};

// A connection that ends leaves the slot; the next connect makes a new one, and a parser starts
// afresh on it: half a frame from the old connection is never glued to the new one's bytes.
TEST_F(TcpClientTest, EndedConnectionIsReplacedByTheNextConnect) {
  for (const Ending& c : kEndings) {
    SCOPED_TRACE(c.warn);
    test::log_capture().clear();
    Peer peer;
    auto client = client_of(peer);
    std::optional<proto::MessageParser> parser(std::in_place, "dev", proto::MsgType::Tutel);
    auto rx = parser->subscribe();
    ASSERT_TRUE(connect(client, *parser));
    int fd = peer.accept();
    const Bytes first = reply(1);
    peer.send(fd, Bytes(first.begin(), first.begin() + 9));
    ASSERT_TRUE(reads_logged(1));
    peer.close(fd, c.reset);
    // The record comes once the connection has left the client: the next connect makes a new one.
    ASSERT_TRUE(ended(1));
    EXPECT_EQ(messages(Level::Warn), std::vector<std::string>{c.warn});
    ASSERT_TRUE(connect(client, *parser));
    fd = peer.accept();
    ASSERT_GE(fd, 0);
    peer.send(fd, reply(2));
    parser.reset();
    peer.close(fd);
    EXPECT_EQ(ids_until_closed(rx), std::vector<std::uint32_t>{2});
    ASSERT_TRUE(ended(2));
    EXPECT_EQ(messages(Level::Warn), (std::vector<std::string>{c.warn, "Connection closed by peer."}));
    EXPECT_EQ(messages(Level::Info).size(), 6u);  // subscribe, connecting, connected: twice
    EXPECT_TRUE(test::log_capture().messages(Level::Error, test::kParserTarget).empty());
    // The half frame was let go with the first connection, and said so: the channel closed only
    // once that connection's parser was done with it.
    EXPECT_EQ(test::log_capture().messages(Level::Warn, test::kParserTarget),
              std::vector<std::string>{"End of stream, dropped 9 held bytes that made no frame"});
  }
}

// A connection that ends, at the end of the stream or on a read error, is closed by its read task
// before the task's record: the socket is closed even while a command in flight still holds the
// connection, and a peer that only stopped writing sees the client close. Judged as the record is
// written, since the record is what promises it.
TEST_F(TcpClientTest, AnEndedConnectionIsClosed) {
  for (const Ending& c : kEndings) {
    SCOPED_TRACE(c.warn);
    test::log_capture().clear();
    Peer peer;
    auto client = client_of(peer);
    proto::MessageParser parser("dev", proto::MsgType::Tutel);
    ASSERT_TRUE(connect(client, parser));
    const int fd = peer.accept();
    ASSERT_GE(fd, 0);
    const std::optional<ino_t> socket = client_socket_of(fd);
    ASSERT_TRUE(socket) << "the client's socket was not found among this process's descriptors";
    // Held as a command being sent holds it: the last holder's going must not be what closes it.
    std::shared_ptr<TcpLink> held;
    {
      auto locked = client.try_lock();
      ASSERT_TRUE(locked);
      held = (*locked)->stream()->current();
    }
    ASSERT_TRUE(held);

    {
      // In the log sink, on the read task's thread, as it writes its record of the end. The peer's
      // end of the stream is looked for only once the socket is closed, so the wait for it is the
      // kernel's alone; the peer of a socket still open would wait for its bound.
      auto looking =
          test::log_capture().look([&](Level level, std::string_view target, std::string_view) -> std::optional<bool> {
            if (level != Level::Warn || target != kTarget) return std::nullopt;
            if (process_holds_socket(*socket)) return false;
            return c.reset || peer.sees_close(fd);
          });
      if (c.reset) {
        peer.close(fd, true);
      } else {
        peer.shut_writing(fd);
      }
      ASSERT_TRUE(ended(1));
    }
    const auto warnings = test::log_capture().records(Level::Warn, kTarget);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(warnings[0].message, c.warn);
    EXPECT_EQ(warnings[0].verdict, std::optional<bool>(true))
        << "the record was written while the socket was still open"
        << (c.reset ? "" : ", or the peer never saw the connection close");
  }
}

// Starting the same parser twice on one connection adds no second receive task, so each message
// reaches the parser's channel once; another parser gets its own.
TEST_F(TcpClientTest, OneReceiveTaskPerConnectionAndParser) {
  Peer peer;
  auto client = client_of(peer);
  std::optional<proto::MessageParser> a(std::in_place, "a", proto::MsgType::Tutel);
  std::optional<proto::MessageParser> b(std::in_place, "b", proto::MsgType::Tutel);
  auto rx_a = a->subscribe();
  auto rx_b = b->subscribe();
  ASSERT_TRUE(connect(client, *a));
  ASSERT_TRUE(connect(client, *a));
  ASSERT_TRUE(connect(client, proto::MessageParser(*a)));  // a copy is the same parser
  ASSERT_TRUE(connect(client, *b));
  const int fd = peer.accept();
  EXPECT_EQ(messages(Level::Warn), std::vector<std::string>(3, "Connection already exists."));

  peer.send(fd, test::cat({reply(5), reply(6)}));
  a.reset();
  b.reset();
  peer.close(fd);
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(ids_until_closed(rx_a), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(ids_until_closed(rx_b), (std::vector<std::uint32_t>{5, 6}));
  const auto debug = messages(Level::Debug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "Starting receive tcp data"), 2);
}

// A start given up after it ended, beside another start on the same connection (made before it or
// after it, with the same parser or another): the give-up takes back only what the other start does
// not use. The connection stays, and so does every message of the parser the other start feeds; the
// given-up start's own parser hears nothing from the give-up on.
TEST_F(TcpClientTest, AGiveUpLeavesWhatAnotherStartUses) {
  struct Case {
    const char* name;
    bool given_up_made_it;
    bool same_parser;
  };
  const Case cases[] = {
      {"the given-up start made the connection, another parser", true, false},
      {"the given-up start made the connection, the same parser", true, true},
      {"the given-up start reused the connection, another parser", false, false},
      {"the given-up start reused the connection, the same parser", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::log_capture().clear();
    Peer peer;
    auto client = client_of(peer);
    std::optional<proto::MessageParser> kept(std::in_place, "kept", proto::MsgType::Tutel);
    std::optional<proto::MessageParser> dropped(std::in_place, "dropped", proto::MsgType::Tutel);
    if (c.same_parser) dropped.emplace(*kept);
    auto rx_kept = kept->subscribe();
    auto rx_dropped = dropped->subscribe();

    auto give_up_start = [&] {
      TcpStart start = tcp_connect_start(client.reserved(), *dropped, {}, pool.executor());
      auto f = pool.spawn(std::move(start.operation));
      return std::make_pair(std::move(f), std::move(start.call_off));
    };
    std::move_only_function<void()> call_off;
    if (c.given_up_made_it) {
      auto [f, off] = give_up_start();
      ASSERT_TRUE(connect(client, *kept));
      ASSERT_TRUE(result_of(f));
      call_off = std::move(off);
    } else {
      ASSERT_TRUE(connect(client, *kept));
      auto [f, off] = give_up_start();
      ASSERT_TRUE(result_of(f));
      call_off = std::move(off);
    }
    call_off();
    // Served after the give-up's own turn: the connection is still there.
    ASSERT_EQ(send(client, 1, {0x01}), 1u);
    const int fd = peer.accept();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(peer.read(fd, 1), (Bytes{0x01}));
    peer.send(fd, reply(7));
    kept.reset();
    dropped.reset();
    peer.close(fd);
    ASSERT_TRUE(ended(1));
    EXPECT_EQ(messages(Level::Warn).back(), "Connection closed by peer.");
    // Each message of the kept parser with whether its start counts as given up where it meets
    // user code.
    std::vector<std::pair<std::uint32_t, bool>> heard;
    for (auto item = next(rx_kept); item; item = next(rx_kept))
      heard.emplace_back(reply_id(*item), item->origin && item->origin->called_off());
    EXPECT_EQ(heard, (std::vector<std::pair<std::uint32_t, bool>>{{7, false}}));
    if (!c.same_parser) {
      EXPECT_TRUE(ids_until_closed(rx_dropped).empty());
    }
  }
}

TEST_F(TcpClientTest, RefusedPortFailsAndLeavesNoTask) {
  ClosedPort closed;
  SharedTcpClient client(TcpClient(*parse_ip_address("127.0.0.1"), closed.port(), pool.executor()));
  std::optional<proto::MessageParser> parser(std::in_place, "dev", proto::MsgType::Tutel);
  auto rx = parser->subscribe();
  bool hooked = false;
  auto f = pool.spawn(tcp_connect(client, *parser, [&](const proto::MessageParser&) { hooked = true; }));
  auto r = result_of(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to connect to TCP server: Connection refused (os error 111)");
  EXPECT_FALSE(hooked);  // the dispatch is not started for a connection that never was
  EXPECT_TRUE(messages(Level::Warn).empty());
  EXPECT_TRUE(test::log_capture().messages(Level::Debug, kTarget).empty());
  // No copy of the parser was kept: its channel ends with the parser.
  parser.reset();
  auto item = next(rx);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error(), RecvError(Closed{}));
  EXPECT_TRUE(client.try_lock().has_value());
}

// A listener whose accept queue is full drops new connection requests, so a connect to it never
// completes. Full means more waiting connections than the backlog, as the listener reports them.
TEST_F(TcpClientTest, ConnectAttemptIsBounded) {
  Peer peer(AF_INET, 1);
  ASSERT_TRUE(peer.ok());
  std::vector<int> fillers;
  auto queued = [&] {
    tcp_info info{};
    socklen_t len = sizeof info;
    ::getsockopt(peer.listener(), IPPROTO_TCP, TCP_INFO, &info, &len);
    return std::pair{info.tcpi_unacked, info.tcpi_sacked};  // queue length, backlog
  };
  while (queued().first <= queued().second) {
    const unsigned before = queued().first;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(peer.port());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fillers.push_back(fd);
    ASSERT_TRUE(eventually([&] { return queued().first > before; }));
  }

  const auto limit = std::chrono::milliseconds(300);
  auto client = client_of(peer, limit);
  proto::MessageParser parser("dev", proto::MsgType::Tutel);
  const auto start = std::chrono::steady_clock::now();
  auto r = connect(client, parser);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Failed to connect to TCP server: Connection timed out after 300 ms");
  EXPECT_GE(took, limit);
  EXPECT_TRUE(client.try_lock().has_value());
  for (int fd : fillers) ::close(fd);
}

TEST_F(TcpClientTest, DefaultConnectLimitIsTenSeconds) {
  Peer peer;
  EXPECT_EQ(TcpClient(peer.address(), 1, pool.executor()).connect_timeout(), std::chrono::seconds(10));
}

TEST_F(TcpClientTest, Ipv6Loopback) {
  Peer peer(AF_INET6);
  if (!peer.ok()) GTEST_SKIP() << "no IPv6 loopback address here";
  auto client = client_of(peer);
  std::optional<proto::MessageParser> parser(std::in_place, "v6", proto::MsgType::Tutel);
  auto rx = parser->subscribe();
  ASSERT_TRUE(connect(client, *parser));
  parser.reset();
  const int fd = peer.accept();
  EXPECT_EQ(send(client, 3, {1, 2, 3}), 3u);
  EXPECT_EQ(peer.read(fd, 3), (Bytes{1, 2, 3}));
  peer.send(fd, reply(11));
  peer.close(fd);
  ASSERT_TRUE(ended(1));
  EXPECT_EQ(ids_until_closed(rx), std::vector<std::uint32_t>{11});
  EXPECT_EQ(messages(Level::Info)[1], "Connecting to ::1:" + std::to_string(peer.port()));
}

// ---- the read task against a scripted connection ------------------------------------------------

// Reads of given lengths, then the end of the stream. A read finds nothing until the test lets
// it (`gate`), and wait_readable parks until then.
class ScriptedConnection final : public TcpConnection {
 public:
  std::deque<std::size_t> reads;
  std::atomic<int> read_calls{0};
  std::atomic<int> waits{0};
  std::atomic<bool> open{true};
  std::atomic<bool> gated{false};
  std::shared_ptr<OneShotEvent> gate = OneShotEvent::create();

  asio::awaitable<std::error_code> wait_readable() override {
    ++waits;
    co_await gate->wait();
    gated = false;
    co_return std::error_code{};
  }
  TcpRead try_read(std::span<std::uint8_t> buffer) override {
    ++read_calls;
    if (gated) return {asio::error::would_block, 0};
    if (reads.empty()) return {asio::error::eof, 0};
    const std::size_t n = reads.front();
    reads.pop_front();
    std::fill_n(buffer.begin(), n, std::uint8_t{7});
    return {{}, n};
  }
  asio::awaitable<std::error_code> write_all(std::span<const std::uint8_t>) override { co_return std::error_code{}; }
  void close() override { open = false; }
};

TEST_F(TcpClientTest, ReadsAboveFortyThousandBytesAreWarned) {
  auto conn = std::make_unique<ScriptedConnection>();
  conn->reads = {40000, 40001, 40960, 1};
  ScriptedConnection& script = *conn;
  auto link = std::make_shared<TcpLink>(std::move(conn));
  auto stream = std::make_shared<SharedTcpStream>();
  stream->set(link);
  auto rx = link->subscribe();
  ASSERT_TRUE(rx);
  auto f = pool.spawn(listen_tcp_stream(link, stream));
  result_of(f);

  EXPECT_EQ(messages(Level::Warn),
            (std::vector<std::string>{"tcp read 40001 bytes", "tcp read 40960 bytes", "Connection closed by peer."}));
  std::vector<std::size_t> chunks;
  for (auto c = rx->try_recv(); c; c = rx->try_recv()) chunks.push_back(c->size());
  EXPECT_EQ(chunks, (std::vector<std::size_t>{40000, 40001, 40960, 1}));
  auto end = rx->try_recv();  // the channel ended with the task
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), TryRecvError(Closed{}));
  EXPECT_FALSE(script.open);
  EXPECT_EQ(stream->current(), nullptr);
  EXPECT_FALSE(link->subscribe());
}

// An idle connection parks its read task until the socket is readable: one read finds nothing,
// then the task waits, and reads again only once woken.
TEST_F(TcpClientTest, IdleReadTaskWaitsForReadability) {
  auto conn = std::make_unique<ScriptedConnection>();
  conn->gated = true;
  conn->reads = {5};
  ScriptedConnection& script = *conn;
  auto link = std::make_shared<TcpLink>(std::move(conn));
  auto stream = std::make_shared<SharedTcpStream>();
  auto f = pool.spawn(listen_tcp_stream(link, stream));
  ASSERT_TRUE(eventually([&] { return script.waits == 1; }));
  EXPECT_EQ(script.read_calls, 1);
  script.gate->set();
  result_of(f);
  EXPECT_EQ(script.read_calls, 3);  // five bytes, then the end
  EXPECT_EQ(script.waits, 1);
}

TEST_F(TcpClientTest, FedChunksWhenNobodyListensAreReportedAndDropped) {
  auto conn = std::make_unique<ScriptedConnection>();
  conn->reads = {2};
  auto link = std::make_shared<TcpLink>(std::move(conn));
  auto f = pool.spawn(listen_tcp_stream(link, std::make_shared<SharedTcpStream>()));
  result_of(f);
  EXPECT_EQ(messages(Level::Error), std::vector<std::string>{"Failed to send message: SendError([7, 7])"});
}

TEST_F(TcpClientTest, ReceiveTaskReportsLostChunksAndGoesOn) {
  std::optional<TcpDataChannel::Sender> sender(TcpDataChannel::create(2));
  auto rx = sender->subscribe();
  const Bytes first = reply(1);
  sender->send(TcpChunk(first.begin(), first.begin() + 10));
  sender->send(TcpChunk(first.begin() + 10, first.end()));
  sender->send(reply(2));  // the channel holds two: the first two chunks are lost
  sender->send(reply(3));
  sender.reset();
  proto::MessageParser parser("dev", proto::MsgType::Tutel);
  auto parsed = parser.subscribe();
  auto f = pool.spawn(receive_tcp_data(std::move(rx), parser));
  result_of(f);
  EXPECT_EQ(messages(Level::Error), std::vector<std::string>{"Error receiving tcp data: Lagged(2)"});
  std::vector<std::uint32_t> ids;
  for (auto item = parsed.try_recv(); item; item = parsed.try_recv()) ids.push_back(reply_id(*item));
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{2, 3}));
}

}  // namespace
}  // namespace vexa::tcp
