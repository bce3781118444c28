// A serial port whose far end is a scripted Modbus slave: a register image, one behaviour per
// request (silent, late, split, exception, damaged replies, failed writes) and a log of what it saw.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "modbus/rtu_frame.hpp"
#include "run_coroutine.hpp"
#include "serial/serial_port.hpp"
#include "utils/crc.hpp"

namespace vexa::test {

// How the slave treats one request.
struct Behavior {
  enum class Kind {
    Normal,      // answer at once
    Silent,      // no answer
    Late,        // answer after `delay`
    TooLate,     // answer after `delay`, and never before the read waiting for it has timed out
    InTime,      // answer after `delay`, and at the latest when the read waiting for it meets its deadline
    Unheard,     // answer after `delay`, and never while a read waits for the reply to this request or a repeat
    Split,       // the first `keep` bytes of the normal reply at once, the rest after `delay`
    Exception,   // exception reply with `code`
    Short,       // only the first `keep` bytes of the normal reply
    BadCrc,      // the normal reply with its check value spoilt
    OtherSlave,  // the normal reply under slave id `slave`
    WriteError,  // the port fails the write
  };
  Kind kind = Kind::Normal;
  std::chrono::milliseconds delay{0};
  std::uint8_t code = 0;
  std::size_t keep = 0;
  std::uint8_t slave = 0;

  static Behavior normal() { return {}; }
  static Behavior silent() { return {Kind::Silent}; }
  static Behavior late(std::chrono::milliseconds d) { return {Kind::Late, d}; }
  // A reply past the reader's limit whatever the machine's timing: a reader resumed late would
  // otherwise find it waiting, and rightly take it.
  static Behavior too_late(std::chrono::milliseconds d) { return {Kind::TooLate, d}; }
  // Its twin: a reply the slave sent within the reader's limit, whatever the machine's timing. A
  // machine stalled between the attempt's clock starting and the request going out would otherwise
  // push it past the limit.
  static Behavior in_time(std::chrono::milliseconds d) { return {Kind::InTime, d}; }
  // A request none of whose attempts is answered in time whatever the machine's timing, its answers
  // still coming and queueing: a process stopped while an attempt waits would otherwise find the
  // answer to an earlier attempt waiting when it wakes, and rightly take it as this attempt's.
  static Behavior unheard(std::chrono::milliseconds d) { return {Kind::Unheard, d}; }
  static Behavior split(std::size_t k, std::chrono::milliseconds d) { return {Kind::Split, d, 0, k}; }
  static Behavior exception(std::uint8_t c) { return {Kind::Exception, {}, c}; }
  static Behavior short_reply(std::size_t k) { return {Kind::Short, {}, 0, k}; }
  static Behavior bad_crc() { return {Kind::BadCrc}; }
  static Behavior other_slave(std::uint8_t s) { return {Kind::OtherSlave, {}, 0, 0, s}; }
  static Behavior write_error() { return {Kind::WriteError}; }
};

// A serial port whose far end is a Modbus slave with a register image. Requests are answered in
// the order of `script` (one Behavior per request, then Normal). By default a late reply lets
// later ones pass it; `one_at_a_time` makes the slave serve requests in turn, as a real one does.
class ScriptedPort final : public serial::SerialPort {
 public:
  using Clock = std::chrono::steady_clock;

  struct Seen {
    std::uint8_t slave;
    modbus::FunctionCode function;
    std::uint16_t address;
    std::uint16_t count;
    std::vector<std::uint16_t> values;
  };

  // State shared with the test, which keeps it after the port moves into a client.
  struct State {
    std::uint8_t slave_id = 1;
    std::map<std::uint16_t, std::uint16_t> holding;
    std::map<std::uint16_t, std::uint16_t> input;
    std::deque<Behavior> script;
    // Once the script has run out, the behaviour for each request (Normal where unset).
    std::function<Behavior(const Seen&)> behave;
    std::vector<Seen> seen;
    std::vector<std::vector<std::uint8_t>> frames;  // every complete frame written, as written
    std::vector<Clock::time_point> written_at;      // when each of them was complete
    std::size_t reads = 0;                          // reads started on the port
    std::size_t bytes_read = 0;
    bool one_at_a_time = false;
    Clock::time_point busy_until{};  // when a slave serving one request at a time is free again
    std::size_t discards = 0;
    bool closed = false;
    // Runs on the writer's thread as the port is told to drop its input (the step before a request
    // is written) and as a write reaches the port, before any byte of it goes: a test gives a call
    // up at either moment.
    std::function<void()> on_discard;
    std::function<void()> on_write;
    // Writes are split in two with this pause between the halves (to cancel one mid-frame).
    std::chrono::milliseconds write_pause{0};
    std::size_t bytes_written = 0;
    // Runs on the reader's thread after each read that took bytes: a reader held up there, as by
    // a busy machine, resumes late.
    std::function<void()> after_read;
    // Runs on the reader's thread when a read of the port's own has looked at the line and found
    // nothing, before it decides whether to wait on: a reader held up there resumes late, and
    // does not know what came meanwhile.
    std::function<void()> after_empty_look;
    // A read that meets its time-out looks at the line once more, as a port does: a reader stalled
    // since its empty look takes what came meanwhile. Set (by a test that holds the reader after
    // that look on purpose), the read in flight ends at its time-out without that look, not
    // knowing what came. Each read starts with it cleared.
    bool skip_look_at_time_out = false;

    // Bytes (or a failure) on their way to the reader. Besides its time, it may wait behind gates:
    // a number of time-outs, a number of looks at the line.
    struct Pending {
      Clock::time_point at;
      std::vector<std::uint8_t> bytes;
      std::size_t after_timeouts = 0;  // gated until this many reads have timed out
      std::size_t after_looks = 0;     // gated until the line has been looked at this many times
      std::error_code error{};         // instead of bytes: the port fails the read that comes to it
      // Come at the latest when the read with a deadline it is for meets that deadline: the one
      // under way when it was sent, else the next one (its index in `deadlines`).
      std::optional<std::size_t> by_deadline_of{};
      // Held while `awaited` is this request (an Unheard answer's own).
      std::vector<std::uint8_t> not_while_awaited{};
    };
    std::size_t timeouts = 0;                  // reads with a deadline that ended timed out
    std::size_t looks = 0;                     // looks at the line: reads, found something or not, and discards
    std::vector<Clock::time_point> deadlines;  // the deadline of every read that had one
    bool deadline_read_under_way = false;      // whether the last of them has not ended yet
    // The request whose reply the reads wait for: the frame written last, until a read times out.
    std::optional<std::vector<std::uint8_t>> awaited;

    // How long the process was held up (stopped, or starved) while it used the port: each time a
    // read's timer woke, a read ended, or the next read began after one ended, more than kHeldAfter
    // later than it could have. Taken from the time a piece of work took, this leaves the time it
    // spent at the line, whatever stopped the process meanwhile. A stall shorter than kHeldAfter is
    // counted as time at the line.
    static constexpr Clock::duration kHeldAfter = std::chrono::milliseconds(30);
    Clock::duration held_up{};
    Clock::time_point last_read_end{};
    void held_since(Clock::time_point due) {
      const auto late = Clock::now() - due;
      if (late > kHeldAfter) held_up += late;
    }

    // Whether `pending`'s gates are open: it waits for nothing but its time.
    bool gates_open(const Pending& pending) const {
      return timeouts >= pending.after_timeouts && looks >= pending.after_looks &&
             (pending.not_while_awaited.empty() || awaited != pending.not_while_awaited);
    }
    // Whether the first pending bytes have come.
    bool arrived() const {
      if (rx.empty() || !gates_open(rx.front())) return false;
      const auto now = Clock::now();
      const Pending& front = rx.front();
      if (front.at <= now) return true;
      const auto& read = front.by_deadline_of;
      return read && *read < deadlines.size() && deadlines[*read] <= now;
    }
    // The read with a deadline that bytes sent now are for.
    std::size_t deadline_read_for_now() const { return deadlines.size() - (deadline_read_under_way ? 1 : 0); }
    std::deque<Pending> rx;

    void inject(std::vector<std::uint8_t> bytes) { rx.push_back({Clock::now(), std::move(bytes)}); }

    // Set, the line keeps talking from the first look at it on: a byte every `babble_every`,
    // whatever the reader does, so a reader that stalls finds what came meanwhile.
    std::optional<Clock::duration> babble_every;
    Clock::time_point next_babble{};
    void babble() {
      if (!babble_every) return;
      const auto horizon = Clock::now() + *babble_every;
      if (next_babble == Clock::time_point{}) next_babble = horizon;
      for (; next_babble <= horizon; next_babble += *babble_every) {
        auto pos = rx.begin();
        while (pos != rx.end() && pos->at <= next_babble) ++pos;
        rx.insert(pos, Pending{next_babble, {0x55}});
      }
    }
  };

  ScriptedPort(asio::any_io_executor ex, std::shared_ptr<State> state, std::uint32_t baudrate = 115200)
      : executor_(std::move(ex)), state_(std::move(state)), baudrate_(baudrate) {}

  asio::any_io_executor get_executor() override { return executor_; }
  const std::string& name() const override { return name_; }
  std::uint32_t baudrate() const override { return baudrate_; }
  std::chrono::milliseconds read_timeout() const override { return serial::kDefaultReadTimeout; }
  bool is_open() const override { return !state_->closed; }

  asio::awaitable<serial::IoResult> async_read_some(asio::mutable_buffer buffer) override {
    ++state_->reads;
    if (state_->last_read_end != Clock::time_point{}) state_->held_since(state_->last_read_end);
    // `ready`: the earliest the read could have ended from where it is. A process stopped in the
    // read's own work (bytes found without a wait, say) ends it late, with no timer to tell.
    struct Ended {
      State& state;
      Clock::time_point ready = Clock::now();
      ~Ended() {
        state.held_since(ready);
        state.last_read_end = Clock::now();
      }
    } ended{*state_};
    state_->skip_look_at_time_out = false;
    const auto deadline = Clock::now() + read_timeout();
    for (;;) {
      if (std::optional<serial::IoResult> got = read_now(buffer)) co_return *got;
      if (state_->after_empty_look && buffer.size() > 0) {
        // A hold of the test's own: the hook counts what it means as held up.
        state_->after_empty_look();
        ended.ready = Clock::now();
      }
      if (Clock::now() >= deadline) {
        if (!state_->skip_look_at_time_out) {
          if (std::optional<serial::IoResult> got = read_now(buffer)) co_return *got;
        }
        state_->awaited.reset();
        co_return serial::IoResult{asio::error::timed_out, 0};
      }
      auto& rx = state_->rx;
      auto wake = deadline;
      if (!rx.empty() && rx.front().at < wake && state_->gates_open(rx.front())) wake = rx.front().at;
      asio::steady_timer timer(executor_, wake);
      auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      // Woken by its own time, or cancelled by the deadline of the read it serves.
      auto due = wake;
      if (state_->deadline_read_under_way) due = std::min(due, state_->deadlines.back());
      state_->held_since(due);
      ended.ready = Clock::now();
      if (ec) co_return serial::IoResult{ec, 0};
    }
  }

  // The port's own handling of the deadline, counted: a reply too late for a read comes only
  // after that read has timed out.
  asio::awaitable<serial::IoResult> async_read_some_until(asio::mutable_buffer buffer,
                                                          Clock::time_point deadline) override {
    state_->deadlines.push_back(deadline);
    state_->deadline_read_under_way = true;
    struct Ended {
      State& state;
      ~Ended() { state.deadline_read_under_way = false; }
    } const ended{*state_};
    auto read = serial::SerialPort::async_read_some_until(buffer, deadline);
    const serial::IoResult got = co_await std::move(read);
    if (got.error == asio::error::timed_out) {
      ++state_->timeouts;
      state_->awaited.reset();
    }
    co_return got;
  }

  std::optional<serial::IoResult> read_now(asio::mutable_buffer buffer) override {
    auto& rx = state_->rx;
    if (buffer.size() == 0) return std::nullopt;
    state_->babble();
    const bool arrived = state_->arrived();
    ++state_->looks;
    if (!arrived) return std::nullopt;
    auto& front = rx.front();
    if (front.error) {
      const std::error_code error = front.error;
      rx.pop_front();
      return serial::IoResult{error, 0};
    }
    const std::size_t n = std::min(buffer.size(), front.bytes.size());
    std::memcpy(buffer.data(), front.bytes.data(), n);
    front.bytes.erase(front.bytes.begin(), front.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.bytes.empty()) rx.pop_front();
    state_->bytes_read += n;
    if (state_->after_read) state_->after_read();
    return serial::IoResult{{}, n};
  }

  asio::awaitable<serial::IoResult> async_write(asio::const_buffer data) override {
    if (state_->closed) co_return serial::IoResult{asio::error::bad_descriptor, 0};
    if (state_->on_write) state_->on_write();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    std::vector<std::uint8_t> frame(bytes, bytes + data.size());
    if (!state_->script.empty() && state_->script.front().kind == Behavior::Kind::WriteError) {
      state_->script.pop_front();
      co_return serial::IoResult{asio::error::broken_pipe, 0};
    }
    if (state_->write_pause.count() > 0 && frame.size() > 1) {
      const std::size_t half = frame.size() / 2;
      state_->bytes_written += half;
      // The first half has gone: as a real port does, the rest goes out whatever the caller does.
      const bool throwing = co_await asio::this_coro::throw_if_cancelled();
      co_await asio::this_coro::throw_if_cancelled(false);
      asio::steady_timer timer(executor_, state_->write_pause);
      auto deaf =
          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::experimental::as_tuple(asio::use_awaitable));
      auto [ec] = co_await timer.async_wait(deaf);
      co_await asio::this_coro::throw_if_cancelled(throwing);
      if (ec) co_return serial::IoResult{ec, half};
      state_->bytes_written += frame.size() - half;
    } else {
      state_->bytes_written += frame.size();
    }
    state_->frames.push_back(frame);
    state_->written_at.push_back(Clock::now());
    state_->awaited = frame;
    answer(frame);
    co_return serial::IoResult{{}, frame.size()};
  }

  std::error_code discard_input() override {
    if (state_->on_discard) state_->on_discard();
    discard_arrived();
    return {};
  }

  // Whether bytes had come: a babbling line may only have been given its next byte, still on its
  // way.
  std::expected<bool, std::error_code> drop_input() override { return discard_arrived() > 0; }

  std::error_code close() override {
    state_->closed = true;
    return {};
  }

  // A whole reply frame with its check value.
  static std::vector<std::uint8_t> with_crc(std::vector<std::uint8_t> body) {
    const std::uint16_t crc = utils::crc16_modbus(body);
    body.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    body.push_back(static_cast<std::uint8_t>(crc >> 8));
    return body;
  }

 private:
  // Drops what has come; how many bytes that was.
  std::size_t discard_arrived() {
    ++state_->discards;
    state_->babble();
    std::size_t dropped = 0;
    while (state_->arrived()) {
      dropped += state_->rx.front().bytes.size();
      state_->rx.pop_front();
    }
    ++state_->looks;
    return dropped;
  }

  static std::uint16_t get16(const std::vector<std::uint8_t>& f, std::size_t at) {
    return static_cast<std::uint16_t>((f[at] << 8) | f[at + 1]);
  }

  void answer(const std::vector<std::uint8_t>& frame) {
    Seen seen{frame[0], static_cast<modbus::FunctionCode>(frame[1]), get16(frame, 2), 0, {}};
    const std::uint8_t fn = frame[1];
    if (fn == 3 || fn == 4) {
      seen.count = get16(frame, 4);
    } else if (fn == 6) {
      seen.count = 1;
      seen.values.push_back(get16(frame, 4));
    } else if (fn == 16) {
      seen.count = get16(frame, 4);
      for (std::size_t i = 0; i < seen.count; ++i) seen.values.push_back(get16(frame, 7 + 2 * i));
    }
    Behavior behavior;
    if (!state_->script.empty()) {
      behavior = state_->script.front();
      state_->script.pop_front();
    } else if (state_->behave) {
      behavior = state_->behave(seen);
    }
    state_->seen.push_back(seen);
    if (frame[0] != state_->slave_id) return;  // another slave's request, or a broadcast
    if (behavior.kind == Behavior::Kind::Silent) return;

    std::vector<std::uint8_t> body{frame[0], fn};
    bool exception = behavior.kind == Behavior::Kind::Exception;
    std::uint8_t code = behavior.code;
    if (!exception) {
      auto& table = fn == 4 ? state_->input : state_->holding;
      if (fn == 3 || fn == 4) {
        body.push_back(static_cast<std::uint8_t>(seen.count * 2));
        for (std::uint16_t a = seen.address; a < seen.address + seen.count; ++a) {
          auto it = table.find(a);
          if (it == table.end()) {
            exception = true;
            code = 2;
            break;
          }
          body.push_back(static_cast<std::uint8_t>(it->second >> 8));
          body.push_back(static_cast<std::uint8_t>(it->second & 0xFF));
        }
      } else {
        for (std::size_t i = 0; i < seen.values.size(); ++i) {
          table[static_cast<std::uint16_t>(seen.address + i)] = seen.values[i];
        }
        body.insert(body.end(), frame.begin() + 2, frame.begin() + 6);
      }
    }
    if (exception) body = {frame[0], static_cast<std::uint8_t>(fn | 0x80), code};
    if (behavior.kind == Behavior::Kind::OtherSlave) body[0] = behavior.slave;
    auto reply = with_crc(body);
    if (behavior.kind == Behavior::Kind::BadCrc) reply.back() ^= 0x5A;
    if (behavior.kind == Behavior::Kind::Short) reply.resize(std::min(reply.size(), behavior.keep));
    auto at = Clock::now();
    if (state_->one_at_a_time) at = std::max(at, state_->busy_until);
    if (behavior.kind == Behavior::Kind::Late || behavior.kind == Behavior::Kind::TooLate ||
        behavior.kind == Behavior::Kind::InTime || behavior.kind == Behavior::Kind::Unheard) {
      at += behavior.delay;
    }
    if (behavior.kind == Behavior::Kind::Split && behavior.keep < reply.size()) {
      std::vector<std::uint8_t> rest(reply.begin() + static_cast<std::ptrdiff_t>(behavior.keep), reply.end());
      reply.resize(behavior.keep);
      deliver(at, std::move(reply));
      at += behavior.delay;
      reply = std::move(rest);
    }
    std::optional<std::size_t> by_deadline_of;
    if (behavior.kind == Behavior::Kind::InTime) by_deadline_of = state_->deadline_read_for_now();
    deliver(at, std::move(reply), behavior.kind == Behavior::Kind::TooLate ? state_->timeouts + 1 : 0, by_deadline_of,
            behavior.kind == Behavior::Kind::Unheard ? frame : std::vector<std::uint8_t>{});
    if (state_->one_at_a_time) state_->busy_until = at;
  }

  // The line delivers in time order: a late reply lets later ones pass it.
  void deliver(Clock::time_point at, std::vector<std::uint8_t> bytes, std::size_t after_timeouts = 0,
               std::optional<std::size_t> by_deadline_of = std::nullopt,
               std::vector<std::uint8_t> not_while_awaited = {}) {
    auto pos = state_->rx.begin();
    while (pos != state_->rx.end() && pos->at <= at) ++pos;
    state_->rx.insert(
        pos, State::Pending{at, std::move(bytes), after_timeouts, 0, {}, by_deadline_of, std::move(not_while_awaited)});
  }

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  std::uint32_t baudrate_;
  std::string name_ = "scripted";
};

// Runs `task` on `io` to its end as run() does, unless the port of `state` has been listened to for
// `bound` first (the time the process was held up not counted): nothing, then. A settling whose
// own bound never comes fails in seconds this way, not at the test run's time limit, and a
// process stopped meanwhile does not trip it.
template <class T>
std::optional<T> run_listening(asio::io_context& io, const ScriptedPort::State& state, asio::awaitable<T> task,
                               ScriptedPort::Clock::duration bound) {
  using Clock = ScriptedPort::Clock;
  auto future = spawn_future(io.get_executor(), std::move(task));
  const auto began = Clock::now();
  const auto held_before = state.held_up;
  io.restart();
  for (;;) {
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    const auto listened = Clock::now() - began - (state.held_up - held_before);
    if (listened >= bound) return std::nullopt;
    if (io.run_one_for(bound - listened) == 0 && io.stopped()) break;
  }
  io.run();  // what the task left running, a timer still armed included
  return future.get();
}

}  // namespace vexa::test

namespace vexa::modbus {

// GoogleTest prints a failed check's client error by its debug form.
inline void PrintTo(const ClientError& error, std::ostream* out) { *out << error.debug(); }

}  // namespace vexa::modbus
