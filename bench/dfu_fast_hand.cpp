// A hand on pseudo-terminals that answers a firmware upgrade at once, for the upgrade benchmark:
// the simulated hand (Python) is too slow to measure the SDK against. Usage: dfu_fast_hand v2|v1.
// Two pseudo-terminals are printed, one a line: the first starts as a Modbus slave (slave 1) and
// switches to the upgrade protocol once 1 is written to register 900; the second speaks the upgrade
// protocol from the start (the benchmark's bare request-and-reply). v2: 0xA5 command frames; v1:
// protobuf messages in "ZmVL" frames. When an upgrade ends (v2: Transfer Done; v1: the piece that
// reaches the size of the firmware information), it prints "pieces <n> first_to_last_us <t>"
// (data requests, and the time from the first data request to the last); the first port goes
// back to Modbus. Serves until stdin closes.
// Built by bench/native_helper.py.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pty_device.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The word-wise CRC of hand frames: polynomial 0x04C11DB7, MSB first, over little-endian words.
std::uint32_t crc32_words(const std::uint8_t* p, std::size_t n) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000U) ? (c << 1) ^ 0x04C11DB7U : c << 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFU;
  for (std::size_t i = 0; i < n; i += 4) {
    for (int k = 3; k >= 0; --k) {
      const std::uint8_t byte = i + k < n ? p[i + k] : 0;
      crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF];
    }
  }
  return crc;
}

Bytes dfu_frame(std::uint8_t slave, std::uint8_t command, const Bytes& data) {
  Bytes f{0xA5, slave, static_cast<std::uint8_t>(1 + data.size()), command};
  f.insert(f.end(), data.begin(), data.end());
  std::uint8_t sum = 0;
  for (auto b : f) sum = static_cast<std::uint8_t>(sum + b);
  f.push_back(sum);
  return f;
}

void varint(Bytes& out, std::uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t read_varint(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint32_t v = 0;
  for (int shift = 0; p < end; shift += 7) {
    const std::uint8_t b = *p++;
    v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

// UMtrToApp { ota_resp { cmd, status, extra { next } } } in a frame from the motor board.
Bytes ota_answer(std::uint32_t cmd, std::uint32_t status, long next) {
  Bytes resp{0x08};
  varint(resp, cmd);
  resp.push_back(0x10);
  varint(resp, status);
  if (next >= 0) {
    Bytes extra{0x08};
    varint(extra, static_cast<std::uint32_t>(next));
    resp.push_back(0x1A);
    varint(resp, static_cast<std::uint32_t>(extra.size()));
    resp.insert(resp.end(), extra.begin(), extra.end());
  }
  Bytes payload{0x0A};
  varint(payload, static_cast<std::uint32_t>(resp.size()));
  payload.insert(payload.end(), resp.begin(), resp.end());
  Bytes f{'Z',
          'm',
          'V',
          'L',
          3,
          2,
          static_cast<std::uint8_t>(payload.size() >> 8),
          static_cast<std::uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  while (f.size() % 4) f.push_back(0);
  const std::uint32_t crc = crc32_words(f.data(), f.size());
  for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(crc >> s));
  return f;
}

struct Port {
  int fd = -1;
  bool bare = false;
  bool upgrading = false;
  Bytes buf;
  std::uint32_t image_size = 0xFFFFFFFF;
  std::size_t pieces = 0;
  Clock::time_point first, last;

  void send(const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
      const ssize_t n = write(fd, b.data() + done, b.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
    }
  }

  void piece() {
    last = Clock::now();
    if (pieces++ == 0) first = last;
  }

  void finish() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(last - first).count();
    std::printf("pieces %zu first_to_last_us %lld\n", pieces, static_cast<long long>(us));
    std::fflush(stdout);
    pieces = 0;
    upgrading = bare;
  }

  // Modbus: every request is 8 bytes here (the upgrade writes one register).
  bool modbus() {
    if (buf.size() < 8) return false;
    Bytes req(buf.begin(), buf.begin() + 8);
    buf.erase(buf.begin(), buf.begin() + 8);
    if (pty_device::crc16(req.data(), 8) != 0) return true;
    send(req);  // a write is answered with its echo
    if (req[1] == 6 && req[2] == 900 >> 8 && req[3] == (900 & 0xFF) && req[5] == 1) {
      upgrading = true;
      buf.clear();
    }
    return true;
  }

  bool command_frame() {
    while (!buf.empty() && buf[0] != 0xA5) buf.erase(buf.begin());
    if (buf.size() < 3 || buf.size() < buf[2] + 4u) return false;
    Bytes f(buf.begin(), buf.begin() + buf[2] + 4);
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(f.size()));
    const std::uint8_t slave = f[1];
    switch (f[3]) {
      case 0xF0: send(dfu_frame(slave, 0xF0, {1, 0, 0, 1, 0, 0})); break;
      case 0xF1: send(dfu_frame(slave, 0xF1, {0})); break;
      case 0xF2: {
        piece();
        const std::uint32_t next = ((f[4] << 16) | (f[5] << 8) | f[6]) + static_cast<std::uint32_t>(f.size() - 8);
        send(dfu_frame(slave, 0xF2,
                       {static_cast<std::uint8_t>(next >> 16), static_cast<std::uint8_t>(next >> 8),
                        static_cast<std::uint8_t>(next)}));
        break;
      }
      case 0xF3:
        send(dfu_frame(slave, 0xF3, {0}));
        finish();
        break;
      case 0xF4:
        send(dfu_frame(slave, 0xF4, {0}));
        finish();
        break;
      default: break;
    }
    return true;
  }

  bool hand_frame() {
    if (buf.size() < 8) return false;
    if (std::memcmp(buf.data(), "ZmVL", 4) != 0) {
      buf.erase(buf.begin());
      return true;
    }
    const std::size_t len = (buf[6] << 8) | buf[7];
    const std::size_t body = (8 + len + 3) / 4 * 4;
    if (buf.size() < body + 4) return false;
    Bytes f(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(body + 4));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(body + 4));
    // UAppToMtr { 1: OtaOpReq { 1: cmd, 2: { 1: offset, 2: data }, 3: { 2: size } } }
    const std::uint8_t* p = f.data() + 8;
    const std::uint8_t* end = p + len;
    std::uint32_t cmd = 0, offset = 0, length = 0, size = 0;
    if (p < end && *p == 0x0A) {
      ++p;
      const std::uint32_t outer = read_varint(p, end);
      end = p + outer;
      while (p < end) {
        const std::uint32_t key = read_varint(p, end);
        if ((key & 7) == 0) {
          const std::uint32_t v = read_varint(p, end);
          if (key >> 3 == 1) cmd = v;
          continue;
        }
        const std::uint32_t n = read_varint(p, end);
        const std::uint8_t* q = p;
        p += n;
        while (q < p) {
          const std::uint32_t k = read_varint(q, p);
          if ((k & 7) == 0) {
            const std::uint32_t v = read_varint(q, p);
            if (key >> 3 == 2 && k >> 3 == 1) offset = v;
            if (key >> 3 == 3 && k >> 3 == 2) size = v;
          } else {
            const std::uint32_t m = read_varint(q, p);
            if (key >> 3 == 2 && k >> 3 == 2) length = m;
            q += m;
          }
        }
      }
    }
    if (cmd == 1) {
      Bytes both = ota_answer(1, 1, -1);
      const Bytes started = ota_answer(1, 3, -1);
      both.insert(both.end(), started.begin(), started.end());
      send(both);
    } else if (cmd == 2) {
      image_size = size;
      send(ota_answer(2, 4, 0));
    } else if (cmd == 3) {
      piece();
      const std::uint32_t next = offset + length;
      if (next < image_size) {
        send(ota_answer(3, 5, next));
      } else {
        send(ota_answer(3, 6, 0));
        finish();
      }
    }
    return true;
  }

  void take(const std::uint8_t* data, std::size_t n, bool v2) {
    buf.insert(buf.end(), data, data + n);
    for (;;) {
      const bool more = !upgrading ? modbus() : v2 ? command_frame() : hand_frame();
      if (!more) return;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool v2 = argc > 1 && std::string(argv[1]) == "v2";
  std::vector<Port> ports(2);
  std::vector<int> masters;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    ports[i].fd = pty_device::open_printed_pty(true);
    if (ports[i].fd < 0) return 1;
    ports[i].bare = ports[i].upgrading = i == 1;
    masters.push_back(ports[i].fd);
  }
  return pty_device::serve(
      masters, [&](std::size_t i, const std::uint8_t* chunk, std::size_t n) { ports[i].take(chunk, n, v2); });
}
