// A Modbus RTU slave on pseudo-terminals that answers at once, for the Modbus benchmarks: the
// simulated hand (Python) is too slow to measure a client against. One pseudo-terminal per
// client; each slave path is printed on its own line, then requests are served until stdin
// closes. Reads of holding (3) and input (4) registers return address & 0xFF per register;
// writes (6, 16) are echoed. Built by bench/native_helper.py.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pty_device.hpp"

namespace {

void put_crc(std::vector<std::uint8_t>& frame) {
  const std::uint16_t crc = pty_device::crc16(frame.data(), frame.size());
  frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

std::uint16_t get16(const std::vector<std::uint8_t>& b, std::size_t i) {
  return static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]);
}

// Size of the request at the front of `buf`, or 0 while it is incomplete.
std::size_t request_size(const std::vector<std::uint8_t>& buf) {
  if (buf.size() < 2) return 0;
  switch (buf[1]) {
    case 3:
    case 4:
    case 6: return 8;
    case 16: return buf.size() >= 7 ? 9u + buf[6] : 0;
    default: return buf.size();  // unknown: drop what there is
  }
}

std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& req) {
  std::vector<std::uint8_t> out{req[0], req[1]};
  if (req[1] == 3 || req[1] == 4) {
    const std::uint16_t address = get16(req, 2);
    const std::uint16_t count = get16(req, 4);
    out.push_back(static_cast<std::uint8_t>(2 * count));
    for (std::uint16_t i = 0; i < count; ++i) {
      out.push_back(0);
      out.push_back(static_cast<std::uint8_t>((address + i) & 0xFF));
    }
  } else if (req[1] == 6 || req[1] == 16) {
    out.insert(out.end(), req.begin() + 2, req.begin() + 6);
  } else {
    out = {req[0], static_cast<std::uint8_t>(req[1] | 0x80), 1};
  }
  put_crc(out);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int ports = argc > 1 ? std::atoi(argv[1]) : 1;
  std::vector<int> masters;
  for (int i = 0; i < ports; ++i) {
    // The slave is held open here too: a client that closes its port must not leave the master
    // polling a hang-up in a loop that eats a processor for the rest of the run.
    const int master = pty_device::open_printed_pty(true);
    if (master < 0) return 1;
    masters.push_back(master);
  }
  std::vector<std::vector<std::uint8_t>> buffers(ports);
  return pty_device::serve(masters, [&](std::size_t i, const std::uint8_t* chunk, std::size_t n) {
    auto& buf = buffers[i];
    buf.insert(buf.end(), chunk, chunk + n);
    while (const std::size_t size = request_size(buf)) {
      if (buf.size() < size) break;
      std::vector<std::uint8_t> req(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size));
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(size));
      if (req.size() < 4 || pty_device::crc16(req.data(), req.size()) != 0) continue;
      const auto reply = answer(req);
      if (write(masters[i], reply.data(), reply.size()) < 0) std::exit(1);
    }
  });
}
