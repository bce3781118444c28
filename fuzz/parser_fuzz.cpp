// libFuzzer target: arbitrary bytes fed to message parsers of several families, in chunks the
// input chooses. Whatever the input, no read leaves the buffer, the buffer stays within its
// limit, and the messages published, the end of the stream's included, do not depend on where the
// chunks were cut. Built and run by fuzz/run.sh parser.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "proto/msg_parser.hpp"
#include "utils/logging.hpp"

namespace {

// Every record's text is built (the level passes) and thrown away.
class NullSink final : public vexa::log::Sink {
 public:
  void write(vexa::log::Level, std::string_view, std::string_view, const char*, int) noexcept override {}
};

[[noreturn]] void fail(const char* what, vexa::proto::MsgType type) {
  __builtin_printf("parser_fuzz: %s (type %d)\n", what, static_cast<int>(type));
  std::abort();
}

void check_state(const vexa::proto::MessageParser& p) {
  if (p.buffered().size() > p.buffer_max()) fail("buffer past its limit", p.msg_type());
  if (p.expected_length() != 0) {
    const auto& layout = p.layout();
    if (p.expected_length() < layout.header_len + 2u) fail("expected length shorter than a frame", p.msg_type());
    const auto prefix = layout.prefix();
    const auto buffered = p.buffered();
    if (buffered.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), buffered.begin())) {
      fail("a frame in progress that does not start with the prefix", p.msg_type());
    }
  }
}

// Direction and encoding of every message published, in order.
std::vector<std::string> published(vexa::proto::ParsedMessageChannel::Receiver& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto item = rx.try_recv();
    if (!item) break;
    std::string text(item->message.direction_name());
    auto encode = [&](const auto& m) {
      const auto bytes = m.encode();
      text.append(bytes.begin(), bytes.end());
    };
    if (const auto* t = item->message.tutel()) t->visit([&](auto, const auto& m) { encode(m); });
    if (const auto* o = item->message.orvik()) o->visit([&](auto, const auto& m) { encode(m); });
    out.push_back(std::move(text));
  }
  return out;
}

// The stream fed whole and fed in the chunks `cuts` describes must publish the same messages
// (the stream is shorter than the buffer limit, so the limit never decides).
void run(vexa::proto::MsgType type, std::span<const std::uint8_t> cuts, std::span<const std::uint8_t> stream) {
  vexa::proto::MessageParser whole("w", type);
  vexa::proto::MessageParser chunked("c", type);
  auto rx_whole = whole.subscribe();
  auto rx_chunked = chunked.subscribe();
  if (!stream.empty()) whole.receive_data(stream);
  check_state(whole);
  std::size_t at = 0;
  for (std::size_t i = 0; at < stream.size(); ++i) {
    const std::size_t n = std::min<std::size_t>(cuts.empty() ? 7 : 1 + cuts[i % cuts.size()], stream.size() - at);
    chunked.receive_data(stream.subspan(at, n));
    check_state(chunked);
    at += n;
  }
  // The end of the stream frames what is held as if no more would come, and leaves nothing.
  whole.end_of_stream();
  chunked.end_of_stream();
  if (!whole.buffered().empty() || !chunked.buffered().empty()) fail("bytes left after the end of the stream", type);
  if (published(rx_whole) != published(rx_chunked)) fail("chunking changed what was published", type);
}

// With a small limit, the full-buffer path: only the state checks hold there.
void run_small(vexa::proto::MsgType type, std::span<const std::uint8_t> stream) {
  vexa::proto::MessageParser parser("s", type, 48);
  auto rx = parser.subscribe();
  for (std::size_t at = 0; at < stream.size(); at += 40) {
    parser.receive_data(stream.subspan(at, std::min<std::size_t>(40, stream.size() - at)));
    check_state(parser);
  }
  published(rx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static NullSink* sink = [] {
    auto* s = new NullSink();
    vexa::log::set_sink(s);
    vexa::log::set_max_level(vexa::log::Level::Trace);
    return s;
  }();
  (void)sink;
  // The first byte says how many of the next bytes are chunk lengths; the rest is the stream.
  const std::span<const std::uint8_t> input(data, size);
  const std::size_t ncuts = size == 0 ? 0 : std::min<std::size_t>(input[0] % 16, size - 1);
  const auto cuts = input.subspan(size == 0 ? 0 : 1, ncuts);
  const auto stream = input.subspan(size == 0 ? 0 : 1 + ncuts);
  using vexa::proto::MsgType;
  for (MsgType type : {MsgType::Tutel, MsgType::Orvik, MsgType::Quorin, MsgType::Dunmar, MsgType::Pellow}) {
    run(type, cuts, stream);
    run_small(type, stream);
  }
  return 0;
}
