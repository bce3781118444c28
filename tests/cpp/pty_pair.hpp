// A pseudo-terminal pair for the serial tests: the SDK opens the slave by name, the test plays the
// device on the master. The test keeps a slave descriptor of its own, as a device's driver keeps
// its end open, and looks at the tty through it.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wait_support.hpp"

namespace vexa::test {

class PtyPair {
 public:
  PtyPair() {
    char name[128];
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    path = name;
  }
  ~PtyPair() {
    close_master();
    if (slave >= 0) ::close(slave);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool opened() const { return !path.empty(); }

  // Raw before any byte arrives: bytes queued in cooked mode would be translated. Left to the
  // port's own open otherwise, so that the tests see it make the line raw.
  void make_raw() const {
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }

  // The device goes away: the port's reader sees the hang-up.
  void close_master() {
    if (master >= 0) ::close(std::exchange(master, -1));
  }

  // The device sends `bytes`.
  void send(std::span<const std::uint8_t> bytes) const {
    ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void send(const std::vector<std::uint8_t>& bytes) const { send(std::span(bytes)); }
  void send(std::string_view bytes) const {
    send(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // What the port wrote, up to `count` bytes; short if the port stops writing for kStuckAfter.
  std::vector<std::uint8_t> received(std::size_t count) const {
    std::vector<std::uint8_t> got;
    while (got.size() < count) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStuckAfter).count())) <= 0) break;
      std::uint8_t buf[256];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
    return got;
  }

  // Nothing written by the port is waiting for the device.
  bool nothing_received() const {
    pollfd p{master, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // Bytes waiting in the tty for the port's reader.
  int unread() const {
    int n = 0;
    ::ioctl(slave, FIONREAD, &n);
    return n;
  }

  // Whether the port the SDK opened on this tty is closed: the advisory lock and the exclusive
  // flag its open set are gone, so another open would get the tty (a tty whose master has gone
  // answers no ioctl: then the lock alone tells). Takes the lock for a moment to learn this.
  bool port_closed() const {
    int exclusive = 0;
    if (::ioctl(slave, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) return false;
    if (::flock(slave, LOCK_EX | LOCK_NB) != 0) return false;
    ::flock(slave, LOCK_UN);
    return true;
  }

  int master = -1;
  int slave = -1;
  std::string path;
};

}  // namespace vexa::test
