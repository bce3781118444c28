// vexa_proto_roundtrip: decodes hex payloads with the generated codec and re-encodes them.
//
// Each input line is "<full message name> <hex>" (for example "orvik_proto.UAppToMtr 0a020801");
// each output line is "ok <hex of the re-encoding>" or "err\t<description>\t<debug text>".
// With --list it prints "<full name> root|nested" for every message type it knows.
// With --json or --debug it decodes each payload and prints "ok <JSON text>" (or "err\t<error>")
// or "ok <debug text>" instead of the re-encoding. With --floats each line is the hex bit pattern
// of a float and the output is "<JSON form>\t<debug form>"; with --texts each line is the hex of
// some bytes and the output is "<JSON string>\t<debug string>\t<base64>".
// The differential tests (tests/python/test_generated_*.py) drive it.
#include <bit>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "generated/all_schemas.hpp"
#include "generated/kinds_proto.hpp"

namespace {

using Roundtrip = std::string (*)(std::span<const std::uint8_t>);

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

bool from_hex(std::string_view text, std::vector<std::uint8_t>& out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return true;
}

enum class Mode { kRoundtrip, kJson, kDebug };
Mode g_mode = Mode::kRoundtrip;

template <class M>
std::string roundtrip(std::span<const std::uint8_t> bytes) {
  auto decoded = M::decode(bytes);
  if (!decoded) {
    return "err\t" + std::string(decoded.error().description()) + "\t" + decoded.error().debug_text();
  }
  if (g_mode == Mode::kJson) {
    auto json = decoded->to_json();
    return json ? "ok " + *json : "err\t" + json.error().message;
  }
  if (g_mode == Mode::kDebug) return "ok " + decoded->debug_text();
  const std::vector<std::uint8_t> encoded = decoded->encode();
  if (encoded.size() != decoded->encoded_len()) return "err\tencoded_len mismatch\t";
  return "ok " + to_hex(encoded);
}

struct Entry {
  Roundtrip fn;
  bool root;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, Entry, std::less<>> types;
  auto add_all = [&](auto type) {
    using M = typename decltype(type)::type;
    types.emplace(std::string(M::kFullName), Entry{&roundtrip<M>, false});
  };
  auto mark_root = [&](auto type) {
    using M = typename decltype(type)::type;
    types[std::string(M::kFullName)].root = true;
  };
  vexa::generated::visit_all_message_types(add_all);
  vexa::generated::visit_all_root_message_types(mark_root);
  vexa::kinds_proto::visit_message_types(add_all);
  vexa::kinds_proto::visit_root_message_types(mark_root);

  if (argc > 1 && std::string_view(argv[1]) == "--list") {
    for (const auto& [name, entry] : types) std::cout << name << (entry.root ? " root\n" : " nested\n");
    return 0;
  }

  const std::string_view mode = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (mode == "--json") g_mode = Mode::kJson;
  if (mode == "--debug") g_mode = Mode::kDebug;

  std::ios::sync_with_stdio(false);
  std::string line;
  std::vector<std::uint8_t> bytes;
  if (mode == "--floats" || mode == "--texts") {
    std::string out;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.clear();
      if (!from_hex(line, bytes)) {
        out = "bad hex";
      } else if (mode == "--floats") {
        if (bytes.size() != 4) {
          out = "bad float";
        } else {
          // Big-endian hex, as Python's struct.pack(">f") writes it.
          const std::uint32_t bits =
              std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
          const float value = std::bit_cast<float>(bits);
          vexa::wire::append_json_float(out, value);
          out += '\t';
          vexa::wire::append_debug_float(out, value);
        }
      } else {
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        vexa::wire::append_json_string(out, text);
        out += '\t';
        vexa::wire::append_debug_string(out, text);
        out += '\t';
        vexa::wire::append_base64(out, bytes);
      }
      std::cout << out << "\n";
    }
    std::cout.flush();
    return 0;
  }
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t space = line.find(' ');
    const std::string_view name = std::string_view(line).substr(0, space);
    const std::string_view hex =
        space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1);
    const auto it = types.find(name);
    if (it == types.end()) {
      std::cout << "err\tunknown message type\t" << name << "\n";
    } else if (!from_hex(hex, bytes)) {
      std::cout << "err\tbad hex\t\n";
    } else {
      std::cout << it->second.fn(bytes) << "\n";
    }
  }
  std::cout.flush();
  return 0;
}
