#include "modbus/rtu_client.hpp"
#include "utils/error_text.hpp"
#include "utils/turn_claim.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <array>
#include <system_error>

namespace vexa::modbus {

namespace {

using Clock = std::chrono::steady_clock;

// The longest RTU frame: slave id, function, 252 bytes of data, CRC.
constexpr std::size_t kMaxFrameSize = 256;
// What tells a reply's size: slave id, function, and the byte count or exception code.
constexpr std::size_t kReplyHead = 3;
// How much later than it asked a settling's wait may wake and still be taken as on time: a busy
// machine's scheduling, not a stall of the process.
constexpr std::chrono::milliseconds kOversleepSlack{10};
// Requests kept unanswered at most: three calls' attempts and more. Past it the latest go
// unrecorded, so an answer is counted from an earlier request, never a later one.
constexpr std::size_t kUnansweredKept = 16;
// A request unanswered for this many guard times is taken as lost: a write sent once and taken as
// delivered, minutes before, must not make the next late answer look minutes late. Counted on the
// clock the slave answers by, as the lateness is: a stop of this process holds neither the slave
// nor the port's driver, so the time it was stopped is not taken off.
constexpr int kUnansweredGuards = 10;

[[noreturn]] void throw_aborted() { throw std::system_error(asio::error::operation_aborted, "modbus request"); }

}  // namespace

struct RtuClient::AttemptEnd {
  RtuClient& client;
  ~AttemptEnd() {
    if (!client.settled_) client.quiet_since_ = Clock::now();
  }
};

RtuClient::RtuClient(std::unique_ptr<serial::SerialPort> port, std::uint8_t slave)
    : port_(std::move(port)), slave_(slave) {
  rx_.reserve(256);
  tx_.reserve(256);
  unanswered_.reserve(kUnansweredKept);
}

bool RtuClient::connected() const { return port_ && port_->is_open(); }

std::chrono::milliseconds RtuClient::read_timeout() const {
  return port_ ? port_->read_timeout() : serial::kDefaultReadTimeout;
}

std::chrono::nanoseconds RtuClient::wire_time(std::size_t bytes) const {
  const std::uint32_t baudrate = port_ ? port_->baudrate() : 0;
  if (baudrate == 0) return std::chrono::nanoseconds::zero();
  return serial::wire_time(bytes, baudrate);
}

std::chrono::nanoseconds RtuClient::guard_time() const {
  return std::chrono::nanoseconds(read_timeout()) + wire_time(kMaxFrameSize);
}

asio::awaitable<std::expected<void, ClientError>> RtuClient::settle(Clock::time_point deadline) {
  if (settled_) co_return std::expected<void, ClientError>();
  if (!connected()) co_return client_error(ClientErrorKind::Disconnected, "the client is disconnected");
  // An answer still due to an earlier call lengthens the wait (see answer_came), so the wait and
  // the bound that follows from it are read afresh each time round.
  auto guard = std::chrono::duration_cast<Clock::duration>(std::max(guard_time(), listen_));
  const auto start = Clock::now();
  // The settling's own bound counts only time this process was listening. A wait that woke later
  // than it asked had the process stopped, swapped out or starved somewhere in it, for all it can
  // tell at its very start: none of that wait counts, whether it found bytes or not, and neither
  // does the time between waits. A caller's deadline is the caller's and stays where it is.
  auto own_bound = 3 * guard;
  Clock::duration listened{};
  auto dropped = port_->drop_input();
  if (!dropped) co_return client_error(ClientErrorKind::Io, utils::error_text(dropped.error()));
  // Input found waiting came at a moment nobody knows, so the silence counts from now; with none,
  // the line has been silent since it was last heard. As lateness it counts from that last moment
  // heard silent, the least it can have been: the time between may be the caller's pause between
  // calls, which tells nothing of the slave.
  if (*dropped) {
    heard(quiet_since_);
    quiet_since_ = start;
  }
  // The last moment the line was looked at: bytes found without a wait came after it.
  auto looked = start;
  std::array<std::uint8_t, 256> sink{};
  for (;;) {
    guard = std::chrono::duration_cast<Clock::duration>(std::max(guard_time(), listen_));
    own_bound = 3 * guard;
    if (Clock::now() >= quiet_since_ + guard) {
      // The clock alone does not tell silence: a reader held up since its last look that found
      // nothing would take a late reply that came meanwhile for silence, and the reply's rest
      // would pass for the head of the next one.
      const std::optional<serial::IoResult> waiting = port_->read_now(asio::buffer(sink));
      if (!waiting) break;
      if (waiting->error) co_return client_error(ClientErrorKind::Io, utils::error_text(waiting->error));
      heard(looked);
      quiet_since_ = looked = Clock::now();
    }
    const auto began = Clock::now();
    if (began >= deadline || listened >= own_bound) {
      co_return client_error(ClientErrorKind::Unsettled, "the line did not fall silent before the request was due");
    }
    const auto wake_by = std::min({quiet_since_ + guard, deadline, began + (own_bound - listened)});
    // The port ends each read at its own read time-out, sooner than a long guard: a stall shorter
    // than the guard still wakes the read later than that.
    auto due = wake_by;
    if (read_timeout() > std::chrono::milliseconds::zero())
      due = std::min(due, began + std::chrono::duration_cast<Clock::duration>(read_timeout()));
    auto read = port_->async_read_some_until(asio::buffer(sink), wake_by);
    const serial::IoResult got = co_await std::move(read);
    const auto woke = looked = Clock::now();
    if (woke - due <= kOversleepSlack) listened += woke - began;
    if (got.error == asio::error::operation_aborted) throw_aborted();
    if (!got.error) {
      // Heard by a wait that overslept, the bytes may have come at any moment of it: the latest is
      // taken, so a stop can only lengthen the next request's wait.
      quiet_since_ = woke;
      heard(woke);
      continue;
    }
    // The port's own read time-out is shorter than the guard; the loop's checks tell the rest.
    if (got.error != asio::error::timed_out) co_return client_error(ClientErrorKind::Io, utils::error_text(got.error));
  }
  settled_ = true;
  // Heard out for the lateness the slave has shown, after every request of an earlier call: an
  // answer to any of them would have come.
  if (listen_ > std::chrono::nanoseconds::zero()) {
    std::erase_if(unanswered_, [this](const Written& w) { return w.call != call_; });
  }
  listen_ = {};
  co_return std::expected<void, ClientError>();
}

void RtuClient::heard(Clock::time_point at) {
  // A reply comes in pieces as the port hands them over; bytes within a read time-out of the last
  // are taken for the same answer. Two answers taken for one only count the next one from an
  // earlier request, which can only lengthen a wait.
  const auto now = Clock::now();
  const bool same_answer = heard_since_write_ && last_heard_ && now - *last_heard_ <= read_timeout();
  last_heard_ = now;
  if (same_answer || (unanswered_.empty() && heard_since_write_)) return;
  heard_since_write_ = true;
  answer_came(at);
}

void RtuClient::answer_came(Clock::time_point at) {
  // Which request an answer belongs to, nothing tells: the earliest it may answer gives the
  // lateness the slave has surely shown. Counting from a later one would make the slave look
  // quicker than it is, and the next call would take an answer still due to an earlier request.
  const auto lost_before = at - kUnansweredGuards * std::chrono::duration_cast<Clock::duration>(guard_time());
  const auto kept =
      std::find_if(unanswered_.begin(), unanswered_.end(), [&](const Written& w) { return w.at >= lost_before; });
  unanswered_.erase(unanswered_.begin(), kept);
  Clock::time_point from;
  bool earlier_call = false;
  if (!unanswered_.empty()) {
    from = unanswered_.front().at;
    earlier_call = unanswered_.front().call != call_;
    unanswered_.erase(unanswered_.begin());
  } else if (written_at_) {
    from = *written_at_;
  } else {
    return;
  }
  const auto late = std::max(std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(at - from));
  shown_lateness_ = std::max(shown_lateness_, late);
  // An answer still due to an earlier call: this call waits out the lateness it shows, from the
  // last bytes heard, so the answers queued behind it (each as late again) are heard out too. The
  // call's own attempts ask the same thing, and an answer to one of them may end another.
  if (earlier_call) listen_ = std::max(listen_, late + guard_time());
}

void RtuClient::expect_stray_reply(std::chrono::nanoseconds lateness) {
  settled_ = false;
  quiet_since_ = Clock::now();
  // The repeat is answered about `lateness` after the reply that came, and a tie must not go to
  // the next request: the guard time is the margin, as after any attempt.
  if (lateness > std::chrono::nanoseconds::zero()) listen_ = std::max(listen_, lateness + guard_time());
}

std::expected<void, ClientError> RtuClient::disconnect() {
  if (!port_) return {};
  const std::error_code ec = port_->close();
  port_.reset();
  if (ec) return client_error(ClientErrorKind::Io, utils::error_text(ec));
  return {};
}

asio::awaitable<ClientResult<std::vector<std::uint16_t>>> RtuClient::request(const Request& request) {
  co_return co_await this->request(request, Clock::time_point::max());
}

asio::awaitable<ClientResult<std::vector<std::uint16_t>>> RtuClient::request(const Request& request,
                                                                             Clock::time_point deadline) {
  co_return co_await exchange(request, deadline, std::nullopt);
}

asio::awaitable<ClientResult<std::vector<std::uint16_t>>> RtuClient::request_within(const Request& request,
                                                                                    Clock::duration limit) {
  co_return co_await exchange(request, Clock::time_point::max(), limit);
}

asio::awaitable<ClientResult<std::vector<std::uint16_t>>> RtuClient::exchange(const Request& request,
                                                                              Clock::time_point deadline,
                                                                              std::optional<Clock::duration> limit) {
  if (!connected()) co_return client_error(ClientErrorKind::Disconnected, "the client is disconnected");
  const std::uint8_t slave = slave_;
  if (auto refused = refusal(request, slave)) co_return std::unexpected(std::move(*refused));

  if (!settled_) {
    auto quiet = co_await settle(deadline);
    if (!quiet) co_return std::unexpected(quiet.error());
  }
  if (limit) deadline = Clock::now() + *limit;
  if (auto prepared = prepare(request, slave); !prepared) co_return std::unexpected(std::move(prepared.error()));
  // The call's first frame begins here unless its caller has given it up already, in one step
  // with the give-up: from here to the port there is no wait, so a give-up that comes now finds
  // the frame begun and lets it go out whole, and one that came before leaves the bus untouched.
  if (!utils::begin_writing_here()) throw_aborted();

  // Unsettled from here until the reply has passed every check, however this attempt ends.
  settled_ = false;
  const AttemptEnd attempt_end{*this};
  written_at_ = Clock::now();
  heard_since_write_ = false;
  if (slave != kBroadcastSlave && unanswered_.size() < kUnansweredKept) unanswered_.push_back({*written_at_, call_});

  auto send = send_frame(deadline);
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (slave == kBroadcastSlave) {
    settled_ = true;  // nobody answers a broadcast
    co_return std::vector<std::uint16_t>{};
  }
  // No reply comes before the frame is out: the time the port took to take it, or that the
  // process was stopped before it wrote it, is not the slave's.
  if (limit) deadline = Clock::now() + *limit;

  auto read = read_reply(deadline);
  auto reply_size = co_await std::move(read);
  if (!reply_size) co_return std::unexpected(std::move(reply_size.error()));
  // Bytes past the frame are stray; the next request discards them.
  auto decoded = decode_reply(slave, request, std::span<const std::uint8_t>(rx_.data(), *reply_size));
  if (!decoded) co_return std::unexpected(decoded.error());
  settled_ = true;
  answer_came(Clock::now());
  co_return std::move(*decoded);
}

std::optional<ClientError> RtuClient::refusal(const Request& request, std::uint8_t slave) {
  if (slave == kBroadcastSlave && request.is_read()) {
    return ClientError{ClientErrorKind::InvalidRequest, "a read cannot be broadcast to slave 0"};
  }
  if (request.function == FunctionCode::WriteMultipleRegisters &&
      (request.values.empty() || request.values.size() > 123)) {
    return ClientError{ClientErrorKind::InvalidRequest,
                       "a multiple write takes 1 to 123 registers, not " + std::to_string(request.values.size())};
  }
  if (request.is_read() && (request.count == 0 || request.count > 125)) {
    return ClientError{ClientErrorKind::InvalidRequest,
                       "a read takes 1 to 125 registers, not " + std::to_string(request.count)};
  }
  return std::nullopt;
}

std::expected<void, ClientError> RtuClient::prepare(const Request& request, std::uint8_t slave) {
  encode_request_into(tx_, slave, request);
  rx_.clear();
  if (const std::error_code ec = port_->discard_input())
    return client_error(ClientErrorKind::Io, utils::error_text(ec));
  return {};
}

asio::awaitable<std::expected<void, ClientError>> RtuClient::send_frame(Clock::time_point deadline) {
  // The port finishes a frame it has begun whatever this caller does, while the line takes bytes:
  // a frame cut short would be read by the slaves as garbage glued to the next request. A
  // cancelled caller resumes once the frame is out and stops at its next wait. A line that stopped
  // taking bytes is another matter: the frame is given up (and what the port held of it dropped)
  // at the attempt's deadline, or without one a read time-out past the frame's own wire time.
  if (deadline == Clock::time_point::max() && read_timeout() > std::chrono::milliseconds::zero()) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(read_timeout() + wire_time(tx_.size()));
  }
  auto write = port_->async_write_until(asio::buffer(tx_), deadline);
  const serial::IoResult written = co_await std::move(write);
  if (written.error == asio::error::timed_out)
    co_return client_error(ClientErrorKind::WriteTimeout, "the request could not be written");
  if (written.error) co_return client_error(ClientErrorKind::Io, utils::error_text(written.error));
  co_return std::expected<void, ClientError>();
}

asio::awaitable<std::expected<std::size_t, ClientError>> RtuClient::read_reply(Clock::time_point deadline) {
  const bool limited = deadline != Clock::time_point::max();
  std::array<std::uint8_t, 256> chunk{};
  std::size_t needed = kReplyHead;
  while (rx_.size() < needed) {
    serial::IoResult got;
    if (limited) {
      auto read = port_->async_read_some_until(asio::buffer(chunk), deadline);
      got = co_await std::move(read);
    } else {
      auto read = port_->async_read_some(asio::buffer(chunk));
      got = co_await std::move(read);
    }
    if (got.error == asio::error::operation_aborted) throw_aborted();
    if (got.error == asio::error::timed_out) co_return std::unexpected(silence(limited, deadline, needed));
    if (got.error) co_return client_error(ClientErrorKind::Io, utils::error_text(got.error));
    rx_.insert(rx_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got.bytes));
    if (needed == kReplyHead && rx_.size() >= kReplyHead) {
      needed = reply_frame_size(std::span<const std::uint8_t, kReplyHead>(rx_.data(), kReplyHead));
      if (needed == 0) {
        co_return client_error(ClientErrorKind::FunctionMismatch,
                               "reply names unknown function " + std::to_string(rx_[1]));
      }
    }
  }
  co_return needed;
}

ClientError RtuClient::silence(bool limited, Clock::time_point deadline, std::size_t needed) const {
  // The caller's limit, not the line's silence: a reply cut short by it is still no reply.
  if (limited && Clock::now() >= deadline)
    return {ClientErrorKind::Timeout, "no reply within the attempt's time limit"};
  if (rx_.empty()) {
    return {ClientErrorKind::Timeout, "no reply within " + std::to_string(port_->read_timeout().count()) + " ms"};
  }
  return {ClientErrorKind::ShortReply,
          "reply stopped after " + std::to_string(rx_.size()) + " of " + std::to_string(needed) + " bytes"};
}

asio::awaitable<ClientResult<std::vector<std::uint16_t>>> RtuClient::read_holding_registers(std::uint16_t address,
                                                                                            std::uint16_t count) {
  co_return co_await request(Request::read_holding(address, count));
}

asio::awaitable<ClientResult<std::vector<std::uint16_t>>> RtuClient::read_input_registers(std::uint16_t address,
                                                                                          std::uint16_t count) {
  co_return co_await request(Request::read_input(address, count));
}

namespace {
ClientResult<void> drop_registers(const ClientResult<std::vector<std::uint16_t>>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return Reply<void>(std::unexpect, outcome->error());
  return Reply<void>();
}
}  // namespace

asio::awaitable<ClientResult<void>> RtuClient::write_single_register(std::uint16_t address, std::uint16_t value) {
  co_return drop_registers(co_await request(Request::write_single(address, value)));
}

asio::awaitable<ClientResult<void>> RtuClient::write_multiple_registers(std::uint16_t address,
                                                                        std::vector<std::uint16_t> values) {
  co_return drop_registers(co_await request(Request::write_multiple(address, std::move(values))));
}

}  // namespace vexa::modbus
