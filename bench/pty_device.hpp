// What the benchmarks' fast simulated devices share: pseudo-terminals printed one a line, the
// Modbus CRC, and the loop that serves them until stdin closes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace pty_device {

inline std::uint16_t crc16(const std::uint8_t* data, std::size_t n) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// A raw pseudo-terminal whose slave path is printed on a line of its own; -1 on failure. With
// `hold_slave`, the device keeps the slave open itself, so the master never sees a hang-up (and
// poll never spins) while the client has the port closed.
inline int open_printed_pty(bool hold_slave) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  termios tio{};
  tcgetattr(master, &tio);
  cfmakeraw(&tio);
  tcsetattr(master, TCSANOW, &tio);
  std::printf("%s\n", ptsname(master));
  if (hold_slave && open(ptsname(master), O_RDWR | O_NOCTTY) < 0) return -1;
  return master;
}

// Hands every chunk read from masters[i] to take(i, bytes, count) until stdin closes or is
// written to (returns 0: the benchmark is over) or poll fails (returns 1).
template <class Take>
int serve(const std::vector<int>& masters, Take take) {
  std::fflush(stdout);
  std::vector<pollfd> fds;
  for (int fd : masters) fds.push_back({fd, POLLIN, 0});
  fds.push_back({STDIN_FILENO, POLLIN, 0});
  std::uint8_t chunk[4096];
  while (true) {
    if (poll(fds.data(), fds.size(), -1) < 0) return 1;
    if (fds.back().revents) return 0;
    for (std::size_t i = 0; i < masters.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) take(i, chunk, static_cast<std::size_t>(n));
    }
  }
}

}  // namespace pty_device
