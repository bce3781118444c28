// The POSIX serial port: an exclusive open, an emulated read time-out, and reads that may wait
// with the event loop that started them instead of with Asio's reactor.
#pragma once

#include <asio/cancellation_type.hpp>
#include <asio/serial_port.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "serial/serial_port.hpp"
#include "utils/ready_host.hpp"

namespace vexa::serial {

class LinuxSerialPort final : public SerialPort {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens and configures the port; the text of a refusal names the port and the cause.
  static Result<std::unique_ptr<LinuxSerialPort>> open(const asio::any_io_executor& executor,
                                                       std::string_view port_name, const PortSettings& settings);
  ~LinuxSerialPort() override;

  asio::any_io_executor get_executor() override { return timer_.get_executor(); }
  const std::string& name() const override { return name_; }
  std::uint32_t baudrate() const override { return settings_.baudrate; }
  std::chrono::milliseconds read_timeout() const override { return settings_.read_timeout; }
  bool is_open() const override { return fd_ >= 0; }

  asio::awaitable<IoResult> async_read_some(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> async_read_some_until(asio::mutable_buffer buffer,
                                                  std::chrono::steady_clock::time_point deadline) override;
  std::optional<IoResult> read_now(asio::mutable_buffer buffer) override;
  asio::awaitable<IoResult> async_write(asio::const_buffer data) override;
  asio::awaitable<IoResult> async_write_until(asio::const_buffer data, Clock::time_point deadline) override;
  IoResult write_now(asio::const_buffer data) override;
  std::error_code discard_input() override;
  std::expected<bool, std::error_code> drop_input() override;
  std::error_code close() override;
  void end_writes() override;

 private:
  // The read time-out. Cancelling a timer wait costs a hand-off through the scheduler that the
  // reader would have to wait for, on every reply; so the timer is not cancelled when a reply
  // wins. It is armed when a read starts and finds it idle, and when it fires it either ends the
  // read whose deadline has passed or re-arms for the deadline of the read pending now. At a
  // steady request rate it fires about once per time-out, not once per read.
  //
  // Readers may run on any thread and the timer's handler on another, hence the lock; a read is
  // started and cancelled only under it. Handlers hold the shared part only, so they may outlive
  // the port.
  //
  // A read started on the thread of a ready host (an event loop's) that finds nothing waits with
  // that host rather than with Asio's reactor: the host tells the watch when bytes come, and the
  // watch reads them and resumes the reader there, so the reply is handled on the thread that
  // waits for it anyway and no worker is woken. The time-out, the caller's cancellation and the
  // port's close end such a read as they end any other.
  struct Watch final : utils::ReadyWaiter {
    // A read waiting with a host. `complete` resumes the reader: at once on this thread when
    // `here`, else through a post.
    struct Parked {
      asio::mutable_buffer buffer;
      const utils::ReadyHost* host;
      std::move_only_function<void(std::error_code, std::size_t, bool here)> complete;
    };

    void ready(const utils::ReadyHost& host) override;
    void host_gone(const utils::ReadyHost& host) override;
    // Ends the parked read, if it still waits, as cancelled. Takes the lock.
    void abort_parked();

    std::mutex mutex;
    LinuxSerialPort* port = nullptr;  // null once the port is closed or gone
    bool armed = false;               // a wait is outstanding, expiring at armed_at
    Clock::time_point armed_at{};
    std::uint64_t generation = 0;                        // of the outstanding wait; older waits are stale
    bool reading = false;                                // a read is on the port
    Clock::time_point deadline{};                        // of the pending read
    bool expired = false;                                // the pending read was cancelled by its deadline
    std::optional<Parked> parked;                        // the pending read, when it waits with a host
    std::vector<std::weak_ptr<utils::ReadyHost>> hosts;  // hosts that watch the port
  };

  // The caller's cancellation of a parked read, held by the reader's cancellation slot.
  struct CancelParked {
    std::weak_ptr<Watch> watch;
    explicit CancelParked(std::weak_ptr<Watch> w) : watch(std::move(w)) {}
    void operator()(asio::cancellation_type type);
  };

  // Under watch_->mutex, on a host's thread, after a read found nothing: parks the read with
  // `host`; false when the host will not watch the port.
  bool watched_by(const std::shared_ptr<utils::ReadyHost>& host);

  LinuxSerialPort(const asio::any_io_executor& executor, int fd, std::string name, const PortSettings& settings);

  // The port as an Asio object, for the reads and writes that Asio's reactor waits for. Handed to
  // the reactor on first use only: until then no worker is woken when bytes come.
  asio::serial_port& reactor_port();

  // How a begun write waits on a line that keeps it waiting: it looks up every `look`, and one its
  // caller has called off is cut once the line has taken nothing for `stalled_after`.
  struct WritePacing {
    Clock::duration look;
    Clock::duration stalled_after;
  };
  WritePacing write_pacing() const;
  // One step of a write through the reactor: the rest of `data` as far as the port takes it.
  // `shielded`: deaf to the caller's cancellation, for the rest of a write that has begun.
  // Ends with asio::error::timed_out, nothing taken, once `until` has passed.
  asio::awaitable<IoResult> write_some(asio::const_buffer data, bool shielded, Clock::time_point until);
  // Bytes the driver holds still to send; nullopt where it cannot tell.
  std::optional<int> output_queued() const;
  // Drops what the driver holds still to send.
  void discard_output();
  bool writes_ended();

  void arm(Clock::time_point at);  // with watch_->mutex held
  static void on_timer(const std::shared_ptr<Watch>& watch, std::uint64_t generation);
  void stop_watch();

  std::atomic<int> fd_;     // -1 once closed
  asio::serial_port port_;  // holds fd_ once reactor_port() has handed it to the reactor
  std::once_flag assigned_once_;
  std::atomic<bool> assigned_{false};
  asio::steady_timer timer_;
  std::shared_ptr<Watch> watch_;
  // Write steps start, and end_writes cancels them, under this lock: end_writes comes from
  // another thread than the writer's.
  std::mutex write_mutex_;
  bool writes_ended_ = false;
  std::string name_;
  PortSettings settings_;
};

}  // namespace vexa::serial
