// Modbus RTU client (functions 3, 4, 6 and 16) over one serial port.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "modbus/rtu_frame.hpp"
#include "serial/serial_port.hpp"

namespace vexa::modbus {

// A request's outcome: the outer error is the client's own, the inner one the slave's exception.
template <class T>
using Reply = std::expected<T, ExceptionCode>;
template <class T>
using ClientResult = std::expected<Reply<T>, ClientError>;

inline constexpr std::uint8_t kBroadcastSlave = 0;

// One request at a time: callers serialise (the context's lock does). A request cancelled while
// its frame is being written still writes the whole frame, so the bus never carries half a
// request; cancellation surfaces as asio::error::operation_aborted thrown, like any Asio wait.
//
// Replies carry no transaction id: a late reply to an abandoned read looks exactly like the reply
// to the next read of the same shape. So a request that did not end with its own valid reply (a
// time-out, a cancellation once its frame was written, a reply that failed a check, a port error)
// leaves the bus unsettled, and the next request is written only once the line has been silent
// for guard_time(), whatever arrives meanwhile dropped. A settled bus waits for nothing.
class RtuClient {
 public:
  RtuClient(std::unique_ptr<serial::SerialPort> port, std::uint8_t slave);

  void set_slave(std::uint8_t slave) { slave_ = slave; }
  std::uint8_t slave() const { return slave_; }

  asio::awaitable<ClientResult<std::vector<std::uint16_t>>> read_holding_registers(std::uint16_t address,
                                                                                   std::uint16_t count);
  asio::awaitable<ClientResult<std::vector<std::uint16_t>>> read_input_registers(std::uint16_t address,
                                                                                 std::uint16_t count);
  asio::awaitable<ClientResult<void>> write_single_register(std::uint16_t address, std::uint16_t value);
  asio::awaitable<ClientResult<void>> write_multiple_registers(std::uint16_t address,
                                                               std::vector<std::uint16_t> values);

  // Sends `request` to the current slave and waits for its reply: the registers of a read, an
  // empty list for a write. An unsettled bus is settled first (see settle). To slave 0
  // (broadcast) a write is sent and not awaited, and a read is refused without sending anything.
  asio::awaitable<ClientResult<std::vector<std::uint16_t>>> request(const Request& request);
  // The same, ended once `deadline` has passed: with a Timeout error in the middle of a reply,
  // with an Unsettled one (nothing sent) while settling, with a WriteTimeout one ("the request
  // could not be written") while the port has not taken the whole frame, what it held of it
  // dropped. A frame the line takes is not cut by a cancellation; one the line has stopped taking
  // is, the same way. Without a deadline the write is limited to the port's read time-out past
  // the frame's own wire time.
  asio::awaitable<ClientResult<std::vector<std::uint16_t>>> request(const Request& request,
                                                                    std::chrono::steady_clock::time_point deadline);
  // The same with a limit for each step, as one attempt of a call that retries has: the frame is
  // written within `limit`, and its reply is awaited for `limit` from the moment the frame is out.
  // An unsettled bus is settled first, without a limit but its own.
  asio::awaitable<ClientResult<std::vector<std::uint16_t>>> request_within(const Request& request,
                                                                           std::chrono::steady_clock::duration limit);

  // False from the moment a request is written until its own reply has passed every check.
  bool settled() const { return settled_; }
  // Settles the bus: waits until the line has been silent for guard_time(), dropping whatever
  // arrives meanwhile; at once if the bus is settled, or if nothing has arrived since the failed
  // request ended and that was a guard time ago. Gives up with an Unsettled error at `deadline`,
  // or once it has listened three guard times without such a silence (a babbling line must not
  // hold the bus for ever); the bus then stays unsettled. A wait that woke later than it asked
  // (the process stopped or starved somewhere in it) is not counted as listening, from its start,
  // and neither is the time between waits; the caller's deadline does not move. Cancellable. A
  // caller that limits each attempt settles before the attempt's clock starts. Each answer it hears
  // tells how late the slave answers (take_shown_lateness); one to a request of an earlier call
  // (see call_begins) lengthens the wait to its lateness and a guard time, and a settling that has
  // heard out such a lateness lets go of the earlier calls' requests still unanswered, as no
  // answer to them can come any more.
  asio::awaitable<std::expected<void, ClientError>> settle(
      std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
  // The port's read time-out plus the wire time of the longest frame: a slave that starts its
  // reply within the port's time-out is heard before the next request goes out, even when the
  // abandoned request was cancelled the moment it was handed to the driver and a whole frame was
  // still on its way out.
  std::chrono::nanoseconds guard_time() const;
  // Leaves the bus unsettled after a call that wrote its request more than once, however the call
  // ended: a reply to another of its attempts may still be due, and it would look like the reply
  // to the next request of the same shape. `lateness`: the latest the call saw the slave answer
  // (take_shown_lateness). A slave that answered so late answers its repeat about as late once it
  // has taken it up, so the next settling hears the line out for that lateness and a guard time on
  // top; for a guard time alone when nothing came late.
  void expect_stray_reply(std::chrono::nanoseconds lateness);
  // How late the slave has answered since the last call of this, which clears it: the latest of
  // the replies taken and the answers a settling dropped. Replies carry no id, so an answer is
  // counted from the earliest request still unanswered that it may answer, and taken as that
  // request's: the lateness is never less than the slave has shown, whichever request it
  // answered. Unanswered are the requests written since the last call answered on its only
  // writing, or since a settling heard out a kept lateness, and less than ten guard times before.
  std::chrono::nanoseconds take_shown_lateness() { return std::exchange(shown_lateness_, {}); }
  // A call of the caller's begins; its attempts are the requests written from now on. An answer
  // heard while it settles that is matched to a request of an earlier call shows a lateness the
  // settling waits out, from the last bytes heard, before the call writes anything. Clears the
  // lateness shown.
  void call_begins() {
    ++call_;
    shown_lateness_ = {};
  }
  // A call answered on its only writing: its reply is its own, and what was written before it is
  // no longer counted as unanswered.
  void forget_unanswered() { unanswered_.clear(); }

  // Closes the port; later requests fail with a Disconnected error.
  std::expected<void, ClientError> disconnect();
  bool connected() const;

  // Time the line needs for `bytes` characters of 11 bits at the port's bit rate.
  std::chrono::nanoseconds wire_time(std::size_t bytes) const;
  std::chrono::milliseconds read_timeout() const;

  serial::SerialPort* port() { return port_.get(); }

 private:
  // Stamps quiet_since_ when a request's coroutine ends, however it ends.
  struct AttemptEnd;

  // `request` and `request_within`: a limit, when given, restarts the deadline once settled and
  // again once the frame is out.
  asio::awaitable<ClientResult<std::vector<std::uint16_t>>> exchange(
      const Request& request, std::chrono::steady_clock::time_point deadline,
      std::optional<std::chrono::steady_clock::duration> limit);
  // The steps of a request, in their order.
  // Why `request` cannot go to `slave` at all, before anything is sent.
  static std::optional<ClientError> refusal(const Request& request, std::uint8_t slave);
  // Frames the request into tx_, empties rx_, and drops input a late reply may have left.
  std::expected<void, ClientError> prepare(const Request& request, std::uint8_t slave);
  // Writes tx_ whole, or gives it up on a line that stops taking bytes (a WriteTimeout error).
  asio::awaitable<std::expected<void, ClientError>> send_frame(std::chrono::steady_clock::time_point deadline);
  // Reads until rx_ holds a whole reply frame; its size. Cancellation throws operation_aborted.
  asio::awaitable<std::expected<std::size_t, ClientError>> read_reply(std::chrono::steady_clock::time_point deadline);
  // The error of a read that timed out while `needed` bytes of reply were awaited.
  ClientError silence(bool limited, std::chrono::steady_clock::time_point deadline, std::size_t needed) const;

  std::unique_ptr<serial::SerialPort> port_;
  std::uint8_t slave_;
  std::vector<std::uint8_t> rx_;
  std::vector<std::uint8_t> tx_;  // the request being sent; kept to reuse its buffer
  bool settled_ = true;
  // While unsettled, since when the line is known to have been silent: the end of the last
  // request (returned, cancelled or dropped), or the last byte a settling has dropped since.
  std::chrono::steady_clock::time_point quiet_since_{};
  // How long the next settling hears the line out, when longer than guard_time().
  std::chrono::nanoseconds listen_{};
  // When the last request's frame began to go out, and whether a settling has heard bytes since.
  std::optional<std::chrono::steady_clock::time_point> written_at_;
  bool heard_since_write_ = false;
  // When a settling last heard bytes: bytes within a read time-out of them are the same answer.
  std::optional<std::chrono::steady_clock::time_point> last_heard_;
  // Each request no answer has been matched to, earliest first: when it began to go out, and
  // during which call.
  struct Written {
    std::chrono::steady_clock::time_point at;
    std::uint32_t call;
  };
  std::vector<Written> unanswered_;
  std::uint32_t call_ = 0;
  std::chrono::nanoseconds shown_lateness_{};
  // A settling heard bytes that had come by `at`: the first of an answer are counted as late as
  // the earliest request still unanswered.
  void heard(std::chrono::steady_clock::time_point at);
  // An answer that came by `at`, matched to the earliest request still unanswered, or without one
  // counted from the last request written.
  void answer_came(std::chrono::steady_clock::time_point at);
};

}  // namespace vexa::modbus
