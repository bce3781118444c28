// JSON rendering throughput of kit sensor messages (SensorApp), read as hex lines from stdin.
//
// Decodes every line once, then renders the whole set repeatedly for at least the given number
// of seconds (default 1) and prints "messages_per_second <n>" and "bytes_per_second <n>".
// bench/proto_json_bench.py drives it beside python3-protobuf's MessageToJson.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "generated/tutel_proto.hpp"

namespace {

std::vector<std::uint8_t> from_hex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 1.0;
  std::vector<vexa::tutel_proto::SensorApp> messages;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto m = vexa::tutel_proto::SensorApp::decode(from_hex(line));
    if (!m) {
      std::cerr << "undecodable line: " << m.error().debug_text() << "\n";
      return 1;
    }
    messages.push_back(std::move(*m));
  }
  if (messages.empty()) return 1;

  using Clock = std::chrono::steady_clock;
  std::string out;
  std::size_t rendered = 0, bytes = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (const auto& m : messages) {
      out.clear();  // a caller's buffer, reused as a long-running parser would
      if (!m.serialize_json(out)) return 2;
      bytes += out.size();
    }
    rendered += messages.size();
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  std::printf("messages_per_second %.0f\nbytes_per_second %.0f\n", rendered / elapsed, bytes / elapsed);
  return 0;
}
