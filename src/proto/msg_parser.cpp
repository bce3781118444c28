#include "proto/msg_parser.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "proto/byte_list.hpp"
#include "proto/decode_dispatch.hpp"
#include "proto/flex_messages.hpp"
#include "proto/json_text.hpp"
#include "proto/proto_error.hpp"
#include "utils/crc.hpp"
#include "utils/enum_table.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::proto {

namespace {

std::string upper_hex(std::uint32_t value, int digits) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%0*X", digits, value);
  return std::string(text, static_cast<std::size_t>(n));
}

std::string lower_hex(unsigned value) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%x", value);
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace

MessageParser::MessageParser(std::string device_id, MsgType type)
    : MessageParser(std::move(device_id), type, kBufferMaxSize) {}

MessageParser::MessageParser(std::string device_id, MsgType type, std::size_t buffer_max)
    : device_id_(std::move(device_id)),
      type_(type),
      layout_(frame_layout(type)),
      buffer_max_(buffer_max),
      storage_(new std::uint8_t[buffer_max]),
      sender_(ParsedMessageChannel::create(kChannelCapacity)) {
  // The prefix (at most seven bytes) as one little-endian word and the mask of its bytes.
  for (std::size_t i = 0; i < layout_.prefix_len; ++i) {
    prefix_word_ |= static_cast<std::uint64_t>(layout_.prefix_bytes[i]) << (8 * i);
    prefix_mask_ |= std::uint64_t{0xFF} << (8 * i);
  }
  VEXA_LOG(log::Level::Debug, log_target::kMsgParser,
           "ParserType: " + std::string(enum_name(type_)) + ", Project ID: 0x" +
               lower_hex(static_cast<unsigned>(type_)) + ", Header version: " + std::to_string(layout_.header_version) +
               ", header_prefix: " + short_hex_list(layout_.prefix()));
}

MessageParser::MessageParser(const MessageParser& other)
    : device_id_(other.device_id_),
      type_(other.type_),
      layout_(other.layout_),
      buffer_max_(other.buffer_max_),
      storage_(new std::uint8_t[other.buffer_max_]),
      begin_(0),
      end_(other.size()),
      expected_length_(other.expected_length_),
      pad_len_(other.pad_len_),
      known_prefix_at_(other.known_prefix_at_),
      prefix_word_(other.prefix_word_),
      prefix_mask_(other.prefix_mask_),
      sender_(other.sender_),
      origin_(other.origin_),
      dispatch_claimed_(other.dispatch_claimed_),
      made_in_(other.made_in_) {
  if (end_ != 0) std::memcpy(storage_.get(), other.data(), end_);
}

MessageParser& MessageParser::operator=(const MessageParser& other) {
  if (this != &other) *this = MessageParser(other);
  return *this;
}

MessageParser message_parser_new(std::string device_id, MsgType type) {
  return MessageParser(std::move(device_id), type);
}

// ---- buffer ------------------------------------------------------------------------------------

void MessageParser::append(std::span<const std::uint8_t> bytes) {
  if (end_ + bytes.size() > buffer_max_) {
    // Moves only what is left of a frame in progress (or a prefix start), at most once per
    // chunk: consuming never moves bytes, so the cost stays linear in the bytes fed.
    std::memmove(storage_.get(), data(), size());
    end_ -= begin_;
    begin_ = 0;
  }
  std::memcpy(storage_.get() + end_, bytes.data(), bytes.size());
  end_ += bytes.size();
}

void MessageParser::consume(std::size_t n) {
  begin_ += n;
  if (known_prefix_at_ != kNoPrefix) known_prefix_at_ = known_prefix_at_ >= n ? known_prefix_at_ - n : kNoPrefix;
  if (begin_ == end_) begin_ = end_ = 0;
}

void MessageParser::clear() {
  begin_ = end_ = 0;
  expected_length_ = 0;
  pad_len_ = 0;
  known_prefix_at_ = kNoPrefix;
}

// Compared in place rather than with memcmp: a call per candidate costs more than the few
// bytes, and with small frames there is a candidate every few dozen bytes.
bool MessageParser::prefix_starts_at(const std::uint8_t* at, std::size_t count) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (at[i] != layout_.prefix_bytes[i]) return false;
  }
  return true;
}

std::size_t MessageParser::find_prefix(std::size_t from) const {
  const std::size_t plen = layout_.prefix_len;
  const std::uint8_t* base = data();
  const std::size_t n = size();
  if (n < plen) return kNoPrefix;
  const std::size_t last = n - plen;  // last position a whole prefix fits
  const std::uint8_t first = layout_.prefix_bytes[0];
  std::size_t pos = from;
  while (pos <= last) {
    // Where a frame ends the next one mostly begins: no search for that.
    if (base[pos] != first) {
      const void* hit = std::memchr(base + pos, first, last - pos + 1);
      if (!hit) return kNoPrefix;
      pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    }
    if (n - pos >= 8) {
      std::uint64_t seen;
      std::memcpy(&seen, base + pos, 8);
      if constexpr (std::endian::native == std::endian::big) seen = std::byteswap(seen);
      if ((seen & prefix_mask_) == prefix_word_) return pos;
    } else if (prefix_starts_at(base + pos, plen)) {
      return pos;
    }
    ++pos;
  }
  return kNoPrefix;
}

std::size_t MessageParser::prefix_start_tail() const {
  const std::size_t plen = layout_.prefix_len;
  const std::size_t n = size();
  for (std::size_t k = std::min(plen - 1, n); k > 0; --k) {
    if (prefix_starts_at(data() + n - k, k)) return k;
  }
  return 0;
}

void MessageParser::drop_keeping_prefix_start() {
  const std::size_t keep = prefix_start_tail();
  const std::size_t drop = size() - keep;
  expected_length_ = 0;
  pad_len_ = 0;
  known_prefix_at_ = kNoPrefix;
  consume(drop);
}

// ---- feeding -----------------------------------------------------------------------------------

void MessageParser::receive_data(std::span<const std::uint8_t> chunk) {
  if (chunk.empty()) {
    VEXA_LOG_COLD(log::Level::Error, log_target::kMsgParser, "Data should not be empty");
    return;
  }
  if (!layout_.usable()) {
    // No layout to read frames by: nothing is kept and nothing is decoded.
    VEXA_LOG_COLD(log::Level::Trace, log_target::kMsgParser,
                  "No frame layout for ParserType: " + std::string(enum_name(type_)) + ", dropped " +
                      std::to_string(chunk.size()) + " bytes");
    return;
  }
  // A chunk larger than the room left is fed in slices, each parsed before the next, so that a
  // large read never costs the complete frames it carries.
  while (!chunk.empty()) {
    const std::size_t room = buffer_max_ - size();
    if (room == 0) {
      // Only a frame in progress that cannot complete within the limit fills the buffer.
      VEXA_LOG_COLD(log::Level::Error, log_target::kMsgParser,
                    "Buffer is out of space. (BUFFER_MAX_SIZE = " + std::to_string(buffer_max_) +
                        "), buffer length: " + std::to_string(size()) + ", data len: " + std::to_string(chunk.size()));
      clear();
      continue;
    }
    const std::size_t take = std::min(room, chunk.size());
    append(chunk.first(take));
    chunk = chunk.subspan(take);
    try {
      parse();
    } catch (...) {
      publish();  // the frames decoded before the failure are published, as they would have been
      throw;
    }
    publish();
  }
}

void MessageParser::end_of_stream() {
  const std::size_t held = size();
  if (held == 0) return;
  const std::size_t framed_before = framed_bytes_;
  try {
    for (;;) {
      parse();
      publish();
      if (size() <= layout_.header_len) break;
      // The frame at the front waits for bytes that will not come: its length is not to be
      // trusted, so the next frame may begin anywhere after its prefix.
      if (expected_length_ > size() && !resync()) break;
    }
  } catch (...) {
    publish();
    clear();
    throw;
  }
  const std::size_t dropped = held - (framed_bytes_ - framed_before);
  clear();
  if (dropped != 0) {
    VEXA_LOG_COLD(log::Level::Warn, log_target::kMsgParser,
                  "End of stream, dropped " + std::to_string(dropped) + " held bytes that made no frame");
  }
}

void MessageParser::publish() {
  if (!pending_.empty()) sender_.send_all_shared(pending_);
}

void MessageParser::parse() {
  const std::size_t header_len = layout_.header_len;
  const std::size_t plen = layout_.prefix_len;
  for (;;) {
    if (size() <= header_len) {
      VEXA_LOG_COLD(log::Level::Trace, log_target::kMsgParser, "Buffer length: " + std::to_string(size()));
      return;
    }
    if (expected_length_ == 0) {
      const std::size_t p = known_prefix_at_ != kNoPrefix ? known_prefix_at_ : find_prefix(0);
      known_prefix_at_ = kNoPrefix;
      if (p == kNoPrefix) {
        const std::size_t keep = prefix_start_tail();
        VEXA_LOG_COLD(log::Level::Warn, log_target::kMsgParser,
                      "Proto header is mismatch, drop the message, buffer: " + hex_list({data(), size() - keep}));
        VEXA_LOG_COLD(log::Level::Warn, log_target::kMsgParser, "header_prefix: " + decimal_list(layout_.prefix()));
        drop_keeping_prefix_start();
        return;
      }
      if (p > 0) {
        VEXA_LOG_COLD(
            log::Level::Warn, log_target::kMsgParser,
            "Found header at index: " + std::to_string(p) + ", unexpected_data: " + decimal_list({data(), p}));
        consume(p);
      }
      // A header cut off by the end of the chunk waits for the rest.
      if (size() < header_len) {
        VEXA_LOG_COLD(log::Level::Trace, log_target::kMsgParser, "Buffer length: " + std::to_string(size()));
        return;
      }
      const std::uint8_t* h = data();
      std::size_t payload_len;
      if (layout_.word_crc()) {
        payload_len = static_cast<std::size_t>(h[6]) << 8 | h[7];
      } else {
        payload_len = static_cast<std::size_t>(h[plen]) | static_cast<std::size_t>(h[plen + 1]) << 8;
      }
      pad_len_ = layout_.word_crc() ? word_padding(header_len, payload_len) : 0;
      expected_length_ = frame_total_length(layout_, payload_len);
    }
    if (expected_length_ > size()) {
      VEXA_LOG_COLD(
          log::Level::Trace, log_target::kMsgParser,
          "Expected length: " + std::to_string(expected_length_) + ", buffer length: " + std::to_string(size()));
      return;
    }

    const std::span<const std::uint8_t> frame(data(), expected_length_);
    if (!verify(frame)) {
      VEXA_LOG_COLD(log::Level::Error, log_target::kMsgParser, "CRC verification failed");
      if (!resync()) return;
      continue;
    }
    handle_frame(frame);
    framed_bytes_ += expected_length_;
    // A frame that passed its check is whole, decoded or not: its length is trusted, so its payload
    // is never searched for frames (a frame carried in a bytes field would be taken as one sent).
    consume(expected_length_);
    expected_length_ = 0;
    pad_len_ = 0;
    if (size() >= plen) {
      known_prefix_at_ = find_prefix(0);
      if (known_prefix_at_ != kNoPrefix) {
        VEXA_LOG_COLD(log::Level::Trace, log_target::kMsgParser, "parsing next message");
        continue;
      }
    }
    return;
  }
}

bool MessageParser::verify(std::span<const std::uint8_t> frame) {
  const std::size_t n = frame.size();
  if (layout_.word_crc()) {
    const std::uint32_t stored = static_cast<std::uint32_t>(frame[n - 4]) << 24 |
                                 static_cast<std::uint32_t>(frame[n - 3]) << 16 |
                                 static_cast<std::uint32_t>(frame[n - 2]) << 8 | frame[n - 1];
    const std::uint32_t computed = utils::crc32_words(frame.first(n - kCrc32Len));
    if (stored != computed) {
      VEXA_LOG_COLD(
          log::Level::Error, log_target::kMsgParser,
          "CRC32 verification failed, expected: " + upper_hex(stored, 8) + ", calculated: " + upper_hex(computed, 8));
      return false;
    }
  } else {
    const std::uint16_t stored = static_cast<std::uint16_t>(frame[n - 2] | frame[n - 1] << 8);
    const std::uint16_t computed = utils::crc16_modbus(frame.first(n - kCrc16Len));
    if (stored != computed) {
      VEXA_LOG_COLD(log::Level::Error, log_target::kMsgParser,
                    "CRC16 verification failed, expected: " + upper_hex(stored, 4) +
                        ", calculated: " + upper_hex(computed, 4) + ", expected_length: " + std::to_string(n) +
                        ", buffer: " + hex_list(frame));
      return false;
    }
  }
  VEXA_LOG_COLD(log::Level::Trace, log_target::kMsgParser, "CRC verification passed, buffer: " + hex_list(frame));
  return true;
}

// Decodes a verified frame and queues its message for publishing; the frame stays in the buffer.
void MessageParser::handle_frame(std::span<const std::uint8_t> frame) {
  const std::size_t header_len = layout_.header_len;
  const std::size_t check_len = layout_.word_crc() ? kCrc32Len : kCrc16Len;
  const std::span<const std::uint8_t> payload =
      frame.subspan(header_len, frame.size() - header_len - pad_len_ - check_len);

  // A family whose payloads are not decoded fails every frame the same way; its error is made
  // only for the record that shows it.
  auto fail = [&](auto make_error) {
    VEXA_LOG_COLD(log::Level::Error, log_target::kMsgParser,
                  "Failed to parse message, error: " + debug_text(ProtoError(make_error())));
  };
  auto unknown = [this] { return UnknownProtoType{type_}; };
  std::uint8_t source;
  std::uint8_t destination;
  switch (layout_.header_version) {
    case 2:
      source = frame[header_len - 3];
      destination = frame[header_len - 2];
      VEXA_LOG_COLD(log::Level::Trace, log_target::kMsgParser,
                    "Source module: " + std::to_string(source) +
                        ", Destination module: " + std::to_string(destination) + ", payload: " + decimal_list(payload));
      if (type_ != MsgType::Tutel) return fail(unknown);
      break;
    case 1: return fail(unknown);
    case 0:
      source = frame[5];
      destination = frame[4];
      VEXA_LOG_COLD(log::Level::Trace, log_target::kMsgParser,
                    "Source module: " + std::to_string(source) +
                        ", Destination module: " + std::to_string(destination) + ", payload: " + decimal_list(payload) +
                        ", payload_len=" + std::to_string(payload.size()));
      if (type_ != MsgType::Orvik) return fail(unknown);
      break;
    default: return fail([this] { return UnsupportedHeaderVersion{type_, layout_.header_version}; });
  }
  // The common sensor frame (flex data alone) goes into a recycled message.
  if (type_ == MsgType::Tutel) {
    if (auto recycled = decode_flex_sensor_message(device_id_, source, destination, payload, origin_)) {
      return accept(std::move(recycled));
    }
  }
  auto as_decoded = [](auto m) -> std::expected<DecodedMessage, ProtoError> {
    if (!m) return std::unexpected(std::move(m.error()));
    return DecodedMessage(std::move(*m));
  };
  // Only the kit (version 2) and the hand (version 0) get this far.
  std::expected<DecodedMessage, ProtoError> decoded =
      type_ == MsgType::Tutel ? as_decoded(decode_tutel_message(source, destination, payload))
                              : as_decoded(decode_orvik_message(source, destination, payload));

  if (!decoded) {
    VEXA_LOG_COLD(log::Level::Error, log_target::kMsgParser,
                  "Failed to parse message, error: " + debug_text(decoded.error()));
    return;
  }
  // A hand message is published whatever its JSON; the text is made only for the record
  // that shows it.
  if (decoded->orvik() && log::enabled(log::Level::Debug)) {
    auto json = decoded_message_json(*decoded);
    if (json) {
      VEXA_LOG_COLD(log::Level::Debug, log_target::kMsgParser, "Decoded message: " + *json);
    } else {
      VEXA_LOG_COLD(log::Level::Warn, log_target::kMsgParser,
                    "Decoded message published without its JSON text, error: " + debug_text(ProtoError(json.error())));
    }
  }
  accept(std::make_shared<const ParsedMessage>(ParsedMessage{device_id_, std::move(*decoded), origin_}));
}

void MessageParser::accept(std::shared_ptr<const ParsedMessage> message) { pending_.push_back(std::move(message)); }

// Only for a frame that failed its check: its length cannot be trusted, so the next frame may
// begin anywhere after its prefix.
bool MessageParser::resync() {
  const std::size_t plen = layout_.prefix_len;
  expected_length_ = 0;
  pad_len_ = 0;
  known_prefix_at_ = kNoPrefix;
  consume(std::min(plen, size()));
  const std::size_t j = find_prefix(0);
  if (j == kNoPrefix) {
    drop_keeping_prefix_start();
    return false;
  }
  consume(j);
  known_prefix_at_ = 0;
  VEXA_LOG_COLD(log::Level::Trace, log_target::kMsgParser, "parsing next message");
  return true;
}

}  // namespace vexa::proto
