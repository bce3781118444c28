// The floor under many Modbus clients: one thread per pseudo-terminal path given, each writing a
// read of 24 input registers from 2000 and reading the 53-byte reply with blocking calls, no
// Modbus stack and no event loop, for the given seconds. Prints the total round trips per second
// and the process CPU seconds per round trip. Built by bench/native_helper.py.
//
//   modbus_bare_clients SECONDS PATH...
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "pty_device.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const double seconds = std::atof(argv[1]);
  std::vector<std::string> paths(argv + 2, argv + argc);
  std::uint8_t request[8] = {1, 4, 2000 >> 8, 2000 & 0xFF, 0, 24, 0, 0};
  const std::uint16_t crc = pty_device::crc16(request, 6);
  request[6] = static_cast<std::uint8_t>(crc & 0xFF);
  request[7] = static_cast<std::uint8_t>(crc >> 8);
  constexpr std::size_t kReply = 5 + 2 * 24;

  std::vector<int> fds;
  for (const std::string& p : paths) {
    const int fd = open(p.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return 1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    fds.push_back(fd);
  }
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  timespec cpu0{}, cpu1{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
  const auto start = std::chrono::steady_clock::now();
  const auto stop =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int fd : fds) {
    threads.emplace_back([&, fd] {
      long n = 0;
      std::uint8_t reply[256];
      while (std::chrono::steady_clock::now() < stop) {
        if (write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request)) {
          failed = true;
          return;
        }
        std::size_t got = 0;
        while (got < kReply) {
          const ssize_t r = read(fd, reply, sizeof reply);
          if (r <= 0) {
            failed = true;
            return;
          }
          got += static_cast<std::size_t>(r);
        }
        ++n;
      }
      total += n;
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
  const double cpu = (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) * 1e-9;
  for (int fd : fds) close(fd);
  if (failed || total == 0) return 1;
  std::printf("%f %f\n", total / elapsed, cpu / total);
  return 0;
}
