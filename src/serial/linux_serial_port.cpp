#include "serial/linux_serial_port.hpp"
#include "utils/error_text.hpp"
#include "utils/forks.hpp"
#include "utils/write_shield.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace vexa::serial {

namespace {

std::error_code last_error() { return std::error_code(errno, asio::error::get_system_category()); }

std::string open_failure(std::string_view port_name, const std::string& cause) {
  std::string text = "could not open ";
  text += port_name;
  text += ": ";
  text += cause;
  return text;
}

// The port's lock belongs to the open file, which a forked child's copy of the descriptor shares
// until the child closes it, and a child may not have run yet: so the lock is let go of here
// rather than by the close, and this process can open the port again at once.
void let_go_of_lock(int fd) { ::flock(fd, LOCK_UN); }

// The descriptor of a port being opened, closed again unless the open goes through.
class OpeningFd {
 public:
  explicit OpeningFd(int fd) : fd_(fd) {}
  ~OpeningFd() {
    if (fd_ >= 0) {
      let_go_of_lock(fd_);
      utils::close_held(fd_, [this] { ::close(fd_); });
    }
  }
  OpeningFd(const OpeningFd&) = delete;
  OpeningFd& operator=(const OpeningFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// One line option set the way asio::serial_port::set_option sets it: read, change, write back.
template <class Option>
std::error_code set_line_option(int fd, const Option& option) {
  termios ios;
  if (::tcgetattr(fd, &ios) != 0) return last_error();
  std::error_code ec;
  option.store(ios, ec);
  if (ec) return ec;
  if (::tcsetattr(fd, TCSANOW, &ios) != 0) return last_error();
  return {};
}

// The operation `make` starts with `token`, cancelled by the caller unless `shielded`: a shielded
// one, the rest of a frame that has begun, gets an empty slot, which only end_writes and the
// port's close reach.
template <class Token, class Make>
auto unless_shielded(bool shielded, Token token, Make make) -> decltype(make(token)) {
  if (shielded) return make(asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(token)));
  return make(token);
}

// When the line last took bytes of a frame being written: the port took some, or the driver holds
// fewer to send than at the step before.
class LineProgress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LineProgress(std::optional<int> queued) : queued_(queued), moved_at_(Clock::now()) {}

  // After a step that took `taken` bytes, with `queued` what the driver holds now.
  void stepped(std::size_t taken, std::optional<int> queued) {
    if (taken > 0 || (queued && queued_ && *queued < *queued_)) moved_at_ = Clock::now();
    queued_ = queued;
  }
  // Whether the line has taken nothing for `quiet` or longer.
  bool still_for(Clock::duration quiet) const { return Clock::now() - moved_at_ >= quiet; }

 private:
  std::optional<int> queued_;
  Clock::time_point moved_at_;
};

// The parked read's way back to its reader: through the reader's own executor (its strand), at
// once when the caller may run it here, else posted.
template <class Handler>
auto resume_with(Handler handler) {
  return [h = std::move(handler)](std::error_code ec, std::size_t n, bool here) mutable {
    auto ex = asio::get_associated_executor(h);
    auto run = [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); };
    if (here) {
      asio::dispatch(ex, std::move(run));
    } else {
      asio::post(ex, std::move(run));
    }
  };
}

// read(2) without blocking, its answer taken as Asio's own read of a descriptor takes it (0 is the
// end of the stream); nullopt when nothing has come.
std::optional<IoResult> read_fd_now(int fd, asio::mutable_buffer buffer) {
  ssize_t got;
  do {
    got = ::read(fd, buffer.data(), buffer.size());
  } while (got < 0 && errno == EINTR);
  if (got > 0) return IoResult{{}, static_cast<std::size_t>(got)};
  if (got == 0) return IoResult{asio::error::eof, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
  return IoResult{last_error(), 0};
}

}  // namespace

LinuxSerialPort::LinuxSerialPort(const asio::any_io_executor& executor, int fd, std::string name,
                                 const PortSettings& settings)
    : fd_(fd),
      port_(executor),
      timer_(executor),
      watch_(std::make_shared<Watch>()),
      name_(std::move(name)),
      settings_(settings) {
  watch_->port = this;
}

LinuxSerialPort::~LinuxSerialPort() {
  close();
  stop_watch();
}

Result<std::unique_ptr<LinuxSerialPort>> LinuxSerialPort::open(const asio::any_io_executor& executor,
                                                               std::string_view port_name,
                                                               const PortSettings& settings) {
  // B0 would mean "hang up" to the driver rather than a bit rate.
  if (settings.baudrate == 0) return fail(open_failure(port_name, "invalid baud rate 0"));

  // Opened as asio::serial_port opens a port, but not handed to Asio's reactor: a port whose
  // reads all wait with a ready host would wake a worker on every reply for nothing. Non-blocking,
  // as write_now and the reads a host completes must never block their thread; and not inherited
  // by child processes, which would keep the port locked while they live.
  // Registered as it opens: a forked child closes its copy, which would otherwise keep the port
  // open while the child lives.
  const std::string path(port_name);
  OpeningFd fd(utils::open_held([&] { return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
  if (fd.get() < 0) return fail(open_failure(port_name, utils::error_text(last_error())));
  {
    termios ios;
    if (::tcgetattr(fd.get(), &ios) != 0) return fail(open_failure(port_name, utils::error_text(last_error())));
    ::cfmakeraw(&ios);
    ios.c_iflag |= IGNPAR;
    ios.c_cflag |= CREAD | CLOCAL;
    if (::tcsetattr(fd.get(), TCSANOW, &ios) != 0)
      return fail(open_failure(port_name, utils::error_text(last_error())));
  }

  // Windows never lets two handles share a COM port; mirror that so a second client on the same
  // bus fails at once instead of interleaving frames. TIOCEXCL alone does not stop root, the
  // advisory lock does.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return fail(open_failure(
        port_name, err == EWOULDBLOCK ? std::string("port is already open") : std::string(std::strerror(err))));
  }

  using asio::serial_port_base;
  if (std::error_code ec = set_line_option(fd.get(), serial_port_base::baud_rate(settings.baudrate))) {
    return fail(open_failure(
        port_name, "unsupported baud rate " + std::to_string(settings.baudrate) + " (" + utils::error_text(ec) + ")"));
  }
  std::error_code ec = set_line_option(fd.get(), serial_port_base::character_size(8));
  if (!ec) ec = set_line_option(fd.get(), serial_port_base::parity(serial_port_base::parity::none));
  if (!ec) ec = set_line_option(fd.get(), serial_port_base::stop_bits(serial_port_base::stop_bits::one));
  if (!ec) ec = set_line_option(fd.get(), serial_port_base::flow_control(serial_port_base::flow_control::none));
  if (ec) return fail(open_failure(port_name, utils::error_text(ec)));

  // RS-485 adapters that power their transceiver from DTR need it; a pseudo-terminal has no
  // modem lines and refuses, which is fine.
  int dtr = TIOCM_DTR;
  ::ioctl(fd.get(), TIOCMBIS, &dtr);

  // Set last: the flag belongs to the tty and outlives our descriptor while anybody else holds
  // the tty, so a refused open must not leave it behind.
  ::ioctl(fd.get(), TIOCEXCL);

  return std::unique_ptr<LinuxSerialPort>(
      new LinuxSerialPort(executor, fd.release(), std::string(port_name), settings));
}

asio::serial_port& LinuxSerialPort::reactor_port() {
  std::call_once(assigned_once_, [this] {
    std::error_code ec;
    port_.assign(fd_, ec);
    if (!ec) assigned_.store(true, std::memory_order_release);
  });
  return port_;
}

asio::awaitable<IoResult> LinuxSerialPort::async_read_some(asio::mutable_buffer buffer) {
  co_return co_await async_read_some_until(buffer, Clock::time_point::max());
}

asio::awaitable<IoResult> LinuxSerialPort::async_read_some_until(asio::mutable_buffer buffer,
                                                                 Clock::time_point deadline) {
  if (fd_ < 0) co_return IoResult{asio::error::bad_descriptor, 0};
  const auto now = Clock::now();
  if (deadline <= now) co_return read_now(buffer).value_or(IoResult{asio::error::timed_out, 0});
  const bool unlimited = settings_.read_timeout == std::chrono::milliseconds::zero();
  if (unlimited && deadline == Clock::time_point::max()) {
    // A stream's read loop: nothing to time, so no timer to arm or hand off on every chunk.
    auto [ec, n] = co_await reactor_port().async_read_some(buffer, asio::experimental::as_tuple(asio::use_awaitable));
    co_return IoResult{ec, n};
  }
  const auto limit = unlimited ? deadline : std::min(deadline, now + settings_.read_timeout);
  // The read is started under the watch's lock: the timer may fire on another thread at any
  // moment, and a cancel that came before the read was on the port would be lost, leaving the
  // read waiting for a byte that never comes. The caller's own cancellation reaches the read
  // through the handler, as with any Asio stream.
  auto start = [this, buffer, limit](auto handler) {
    std::lock_guard lock(watch_->mutex);
    watch_->reading = true;
    watch_->deadline = limit;
    watch_->expired = false;
    // A wait outstanding for a later moment would let this read overrun; re-arming cancels that
    // wait, but only when a read's limit comes earlier than the previous one's.
    if (!watch_->armed || watch_->armed_at > limit) arm(limit);
    if (auto host = utils::current_ready_host(); host && buffer.size() > 0) {
      // Tried at once, as Asio would: what has come already needs no wait.
      if (std::optional<IoResult> now = read_fd_now(fd_, buffer)) {
        resume_with(std::move(handler))(now->error, now->bytes, false);
        return;
      }
      if (watched_by(host)) {
        // The reader's slot drops this handler when the read completes, so it cancels this read only.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelParked>(watch_);
        watch_->parked.emplace(Watch::Parked{buffer, host.get(), resume_with(std::move(handler))});
        return;
      }
    }
    reactor_port().async_read_some(buffer, std::move(handler));
  };
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec, n] =
      co_await asio::async_initiate<decltype(token), void(std::error_code, std::size_t)>(std::move(start), token);
  bool expired = false;
  {
    std::lock_guard lock(watch_->mutex);
    watch_->reading = false;
    expired = watch_->expired;
  }
  // Ended by its limit: one more look, as bytes may have come while the cancel was on its way.
  if (ec == asio::error::operation_aborted && expired)
    co_return read_now(buffer).value_or(IoResult{asio::error::timed_out, 0});
  co_return IoResult{ec, n};
}

std::optional<IoResult> LinuxSerialPort::read_now(asio::mutable_buffer buffer) {
  if (fd_ < 0) return IoResult{asio::error::bad_descriptor, 0};
  if (buffer.size() == 0) return std::nullopt;  // read(2) would answer 0, the end of the stream
  return read_fd_now(fd_, buffer);
}

void LinuxSerialPort::arm(Clock::time_point at) {
  watch_->armed = true;
  watch_->armed_at = at;
  const std::uint64_t generation = ++watch_->generation;
  timer_.expires_at(at);
  timer_.async_wait([watch = watch_, generation](const std::error_code&) { on_timer(watch, generation); });
}

void LinuxSerialPort::on_timer(const std::shared_ptr<Watch>& watch, std::uint64_t generation) {
  std::optional<Watch::Parked> parked;
  IoResult parked_result{asio::error::operation_aborted, 0};
  {
    std::lock_guard lock(watch->mutex);
    if (!watch->port || generation != watch->generation) return;
    watch->armed = false;
    if (!watch->reading) return;  // idle: the next read arms again
    if (Clock::now() < watch->deadline) {
      watch->port->arm(watch->deadline);
      return;
    }
    // Cancelled here, under the lock: while `reading` is set the caller is suspended in that very
    // read (it clears the flag under this lock before it touches the port again), so the cancel
    // cannot meet any other use of the port.
    if (watch->parked) {
      // Bytes that came in time but wait for a loop that is busy (or not running) are no
      // silence: they are read here, and the reader goes on with them on a worker.
      if (std::optional<IoResult> now = read_fd_now(watch->port->fd_, watch->parked->buffer)) {
        parked_result = *now;
      } else {
        watch->expired = true;
      }
      parked = std::move(watch->parked);
      watch->parked.reset();
    } else {
      watch->expired = true;
      std::error_code ignored;
      if (watch->port->assigned_.load(std::memory_order_acquire)) watch->port->port_.cancel(ignored);
    }
  }
  if (parked) parked->complete(parked_result.error, parked_result.bytes, false);
}

void LinuxSerialPort::stop_watch() {
  std::optional<Watch::Parked> parked;
  std::vector<std::weak_ptr<utils::ReadyHost>> hosts;
  {
    std::lock_guard lock(watch_->mutex);
    if (!watch_->port) return;
    watch_->port = nullptr;
    watch_->armed = false;
    ++watch_->generation;
    timer_.cancel();
    parked = std::move(watch_->parked);
    watch_->parked.reset();
    hosts.swap(watch_->hosts);
  }
  // Before the descriptor goes: a host must not watch a number that a later open may reuse.
  if (fd_ >= 0) {
    for (auto& h : hosts) {
      if (auto host = h.lock()) host->forget(fd_);
    }
  }
  if (parked) parked->complete(asio::error::operation_aborted, 0, false);
}

bool LinuxSerialPort::watched_by(const std::shared_ptr<utils::ReadyHost>& host) {
  auto& hosts = watch_->hosts;
  for (const auto& h : hosts) {
    if (!h.owner_before(host) && !host.owner_before(h)) return true;
  }
  if (!host->watch(fd_, watch_)) return false;
  std::erase_if(hosts, [](const auto& h) { return h.expired(); });
  hosts.push_back(host);
  return true;
}

void LinuxSerialPort::Watch::ready(const utils::ReadyHost& host) {
  std::optional<Parked> taken;
  IoResult result;
  {
    std::lock_guard lock(mutex);
    if (!parked || parked->host != &host || !port) return;
    std::optional<IoResult> now = read_fd_now(port->fd_, parked->buffer);
    if (!now) return;  // told of bytes that an earlier read took: still waiting
    result = *now;
    taken = std::move(parked);
    parked.reset();
  }
  taken->complete(result.error, result.bytes, true);
}

void LinuxSerialPort::Watch::host_gone(const utils::ReadyHost& host) {
  std::optional<Parked> taken;
  {
    std::lock_guard lock(mutex);
    std::erase_if(hosts, [&](const auto& h) {
      auto live = h.lock();
      return !live || live.get() == &host;
    });
    if (!parked || parked->host != &host) return;
    taken = std::move(parked);
    parked.reset();
  }
  // Its loop is gone, and with it whoever waited for the reply.
  taken->complete(asio::error::operation_aborted, 0, false);
}

void LinuxSerialPort::Watch::abort_parked() {
  std::optional<Parked> taken;
  {
    std::lock_guard lock(mutex);
    if (!parked) return;
    taken = std::move(parked);
    parked.reset();
  }
  taken->complete(asio::error::operation_aborted, 0, false);
}

void LinuxSerialPort::CancelParked::operator()(asio::cancellation_type type) {
  if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
               asio::cancellation_type::total)) == asio::cancellation_type::none) {
    return;
  }
  if (auto w = watch.lock()) w->abort_parked();
}

IoResult LinuxSerialPort::write_now(asio::const_buffer data) {
  if (fd_ < 0) return IoResult{asio::error::bad_descriptor, 0};
  const int fd = fd_;
  const auto* bytes = static_cast<const char*>(data.data());
  std::size_t total = 0;
  while (total < data.size()) {
    const ssize_t n = ::write(fd, bytes + total, data.size() - total);
    if (n >= 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return IoResult{last_error(), total};
  }
  return IoResult{{}, total};
}

asio::awaitable<IoResult> LinuxSerialPort::async_write(asio::const_buffer data) {
  co_return co_await async_write_until(data, Clock::time_point::max());
}

asio::awaitable<IoResult> LinuxSerialPort::async_write_until(asio::const_buffer data, Clock::time_point deadline) {
  if (writes_ended()) co_return IoResult{asio::error::bad_descriptor, 0};
  // A write that has begun must not stop at its next step: the shield goes up here, before the
  // first byte can go.
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  utils::WriteShield shield(throwing, state);
  IoResult sent = write_now(data);
  const WritePacing pacing = write_pacing();
  // Most frames go whole in the first step: only one that waits asks the driver what it holds.
  LineProgress line(sent.bytes < data.size() ? output_queued() : std::nullopt);
  bool given_up = false;
  while (!sent.error && sent.bytes < data.size()) {
    const bool begun = sent.bytes > 0;
    if (!begun && shield.called_off()) break;
    const auto now = Clock::now();
    if (now >= deadline) {
      given_up = true;
      break;
    }
    const auto until = begun ? std::min(deadline, now + pacing.look) : deadline;
    auto write = write_some(data + sent.bytes, begun, until);
    const IoResult step = co_await std::move(write);
    sent.bytes += step.bytes;
    line.stepped(step.bytes, output_queued());
    if (!step.error) continue;
    if (step.error == asio::error::timed_out) {
      if (begun && state.cancelled() != asio::cancellation_type::none && line.still_for(pacing.stalled_after)) {
        (void)shield.called_off();  // the write ends cut, and throws the caller's cancellation
        given_up = true;
        break;
      }
      continue;  // the loop's head tells the deadline
    }
    if (step.error == asio::error::operation_aborted) {
      // The owner's end of writing ends the write; the caller's cancellation (looked at above)
      // and a read time-out that cancelled every wait on the port do not.
      if (!writes_ended()) continue;
      sent.error = asio::error::bad_descriptor;
      break;
    }
    sent.error = step.error;
    break;
  }
  if (given_up) {
    // What the driver still holds of the frame would reach the line whenever it moves again,
    // glued to whatever is written next.
    discard_output();
    sent.error = asio::error::timed_out;
  }
  co_await asio::this_coro::throw_if_cancelled(shield.throwing());
  shield.end("serial write");
  co_return sent;
}

LinuxSerialPort::WritePacing LinuxSerialPort::write_pacing() const {
  // A begun frame is deaf to its caller, so it looks up this often while the port keeps it
  // waiting. Once the caller has called it off it goes on while the line takes bytes, and is cut
  // once the line has taken none for as long as a settling bus listens at most: three times the
  // read time-out and a longest frame's wire time.
  const auto wire = [this](std::size_t bytes) {
    return wire_time(bytes, std::max(settings_.baudrate, std::uint32_t{1}));
  };
  const auto look = std::max<Clock::duration>(std::chrono::milliseconds(20), wire(32));
  const auto stalled_after = std::chrono::duration_cast<Clock::duration>(
      3 * (std::chrono::nanoseconds(std::max(settings_.read_timeout, kDefaultReadTimeout)) + wire(256)));
  return WritePacing{look, stalled_after};
}

asio::awaitable<IoResult> LinuxSerialPort::write_some(asio::const_buffer data, bool shielded, Clock::time_point until) {
  auto start = [this, data](auto handler) {
    std::lock_guard lock(write_mutex_);
    if (writes_ended_) {
      // Raced against a timer, the handler is the group's, which may name no executor: the port's
      // stands in (never Asio's global one, which exit() destroys under running workers).
      const auto executor = asio::get_associated_executor(handler, timer_.get_executor());
      asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(asio::error::bad_descriptor, 0); });
    } else {
      reactor_port().async_write_some(data, std::move(handler));
    }
  };
  using Sig = void(std::error_code, std::size_t);
  if (until == Clock::time_point::max()) {
    auto write = unless_shielded(shielded, asio::experimental::as_tuple(asio::use_awaitable), [&](auto token) {
      return asio::async_initiate<decltype(token), Sig>(std::move(start), token);
    });
    auto [ec, n] = co_await std::move(write);
    co_return IoResult{ec, n};
  }
  // Raced against its limit; the group cancels the loser alone, so a read on the port goes on.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, until);
  auto group = asio::experimental::make_parallel_group(
      asio::async_initiate<const asio::experimental::deferred_t&, Sig>(std::move(start), asio::experimental::deferred),
      timer.async_wait(asio::experimental::deferred));
  auto race = unless_shielded(shielded, asio::use_awaitable,
                              [&](auto token) { return group.async_wait(asio::experimental::wait_for_one(), token); });
  auto [order, ec, n, wait_ec] = co_await std::move(race);
  if (order[0] == 0 || n > 0) co_return IoResult{n > 0 ? std::error_code() : ec, n};
  // The timer ended first: its limit, or the caller's cancellation that ended both.
  co_return IoResult{wait_ec ? ec : asio::error::timed_out, 0};
}

std::optional<int> LinuxSerialPort::output_queued() const {
  int queued = 0;
  if (fd_ < 0 || ::ioctl(fd_, TIOCOUTQ, &queued) != 0) return std::nullopt;
  return queued;
}

void LinuxSerialPort::discard_output() {
  if (fd_ >= 0) ::tcflush(fd_, TCOFLUSH);
}

bool LinuxSerialPort::writes_ended() {
  std::lock_guard lock(write_mutex_);
  return writes_ended_;
}

void LinuxSerialPort::end_writes() {
  std::lock_guard lock(write_mutex_);
  if (writes_ended_) return;
  writes_ended_ = true;
  // Cancels reads too; the owner ends writing only on its way to closing the port.
  std::error_code ignored;
  if (assigned_.load(std::memory_order_acquire)) port_.cancel(ignored);
}

std::error_code LinuxSerialPort::discard_input() {
  if (fd_ < 0) return asio::error::bad_descriptor;
  if (::tcflush(fd_, TCIFLUSH) != 0) {
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

std::expected<bool, std::error_code> LinuxSerialPort::drop_input() {
  if (fd_ < 0) return std::unexpected(asio::error::bad_descriptor);
  // Read out rather than flushed, to learn whether anything had come. The descriptor does not
  // block, so this ends once the driver holds nothing more.
  std::array<char, 256> sink;
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(fd_, sink.data(), sink.size());
    if (n > 0) {
      any = true;
      continue;
    }
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return any;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::error_code LinuxSerialPort::close() {
  end_writes();
  stop_watch();
  if (fd_ < 0) return {};
  // The exclusive flag belongs to the tty, not to our descriptor: leave it set and a later open by
  // an ordinary user fails while anybody else still holds the tty.
  ::ioctl(fd_, TIOCNXCL);
  let_go_of_lock(fd_);
  std::error_code ec;
  utils::close_held(fd_, [&] {
    if (assigned_.load(std::memory_order_acquire)) {
      port_.close(ec);  // Asio's reactor lets the descriptor go, then closes it
    } else if (::close(fd_) != 0 && errno != EINTR) {
      ec = last_error();
    }
  });
  fd_ = -1;
  return ec;
}

Result<std::unique_ptr<SerialPort>> open_serial_port(const asio::any_io_executor& executor, std::string_view port_name,
                                                     const PortSettings& settings) {
  auto port = LinuxSerialPort::open(executor, port_name, settings);
  if (!port) return std::unexpected(port.error());
  return std::unique_ptr<SerialPort>(std::move(*port));
}

}  // namespace vexa::serial
