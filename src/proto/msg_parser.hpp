// MessageParser: cuts one family's byte stream into verified frames, decodes them and broadcasts them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "proto/decoded_message.hpp"
#include "proto/enums.hpp"
#include "proto/frame_format.hpp"
#include "utils/broadcast.hpp"
#include "utils/call_off_mark.hpp"
#include "utils/forks.hpp"

namespace vexa::proto {

using ParsedMessageChannel = utils::BroadcastChannel<ParsedMessage>;

class MessageParser {
 public:
  static constexpr std::size_t kBufferMaxSize = 81920;  // BUFFER_MAX_SIZE
  static constexpr std::size_t kChannelCapacity = 16384;

  // Writes the construction record "ParserType: ..." at Debug.
  MessageParser(std::string device_id, MsgType type);
  // With a smaller buffer limit, so that tests reach the full-buffer path with small frames.
  MessageParser(std::string device_id, MsgType type, std::size_t buffer_max);

  // A copy owns a copy of the buffered bytes and parse state and sends on the same channel.
  MessageParser(const MessageParser& other);
  MessageParser& operator=(const MessageParser& other);
  MessageParser(MessageParser&&) noexcept = default;
  MessageParser& operator=(MessageParser&&) noexcept = default;

  // Feeds one chunk. Before it returns every complete frame has been verified, decoded and
  // published, in order. One call at a time per parser.
  void receive_data(std::span<const std::uint8_t> chunk);

  // The stream has ended: no byte will follow. A frame still waiting for its rest (a length field
  // cut or corrupted on the way) never gets it, so the bytes held behind it are searched for frames
  // as a failed check would have them searched, and every frame found is published. What is left
  // is dropped, with one Warn record saying how many bytes that was. The parser is empty after.
  void end_of_stream();

  // A receiver of every message published from now on (by this parser or any of its copies).
  ParsedMessageChannel::Receiver subscribe() const { return sender_.subscribe(); }

  // Receivers of the channel right now (a snapshot, for tests): none until a stream is started.
  std::size_t receiver_count() const { return sender_.receiver_count(); }

  // True for the first caller among this parser and all its copies, false for every later one:
  // the channel gets one dispatch task however often its streams are started.
  bool claim_dispatch() const { return !dispatch_claimed_->test_and_set(std::memory_order_acq_rel); }

  // The start that owns this copy: every message it publishes from now on carries the start's mark.
  // Copies made from it carry it too.
  void set_origin(std::shared_ptr<const utils::CallOffMark> origin) { origin_ = std::move(origin); }
  const std::shared_ptr<const utils::CallOffMark>& origin() const { return origin_; }

  // True in a forked child for a parser whose channel a parent made (this one or the one it was
  // copied from): the channel's receivers and dispatch task are the parent's, so nothing the
  // child feeds it would reach its callback.
  bool from_parent() const { return made_in_ != utils::fork_generation(); }

  const std::string& device_id() const { return device_id_; }
  MsgType msg_type() const { return type_; }
  const FrameLayout& layout() const { return layout_; }
  std::size_t buffer_max() const { return buffer_max_; }
  // Shared by this parser and its copies: the identity of the channel they publish on.
  const void* channel_id() const { return sender_.channel_id(); }

  // Bytes received and not yet consumed.
  std::span<const std::uint8_t> buffered() const { return {storage_.get() + begin_, end_ - begin_}; }
  // Total length of the frame at the front once its header is read; 0 before.
  std::size_t expected_length() const { return expected_length_; }
  std::size_t pad_len() const { return pad_len_; }

 private:
  void append(std::span<const std::uint8_t> bytes);
  void parse();
  bool verify(std::span<const std::uint8_t> frame);
  void handle_frame(std::span<const std::uint8_t> frame);
  // Queues the decoded message of the frame at the front for publishing.
  void accept(std::shared_ptr<const ParsedMessage> message);
  // Sends what handle_frame decoded since the last publish.
  void publish();
  // Drops the rejected frame's prefix and moves to the next prefix; false when none is left.
  bool resync();
  // Empties the buffer but for a tail that may be the start of the next prefix.
  void drop_keeping_prefix_start();
  std::size_t find_prefix(std::size_t from) const;
  // The first `count` bytes of the prefix are at `at`.
  bool prefix_starts_at(const std::uint8_t* at, std::size_t count) const;
  std::size_t prefix_start_tail() const;
  void consume(std::size_t n);
  void clear();
  std::size_t size() const { return end_ - begin_; }
  const std::uint8_t* data() const { return storage_.get() + begin_; }

  std::string device_id_;
  MsgType type_;
  FrameLayout layout_;
  std::size_t buffer_max_;
  std::unique_ptr<std::uint8_t[]> storage_;  // buffer_max_ bytes, allocated once
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t expected_length_ = 0;
  std::size_t pad_len_ = 0;
  // Bytes of frames that passed their check, counted so that the end of a stream can tell how
  // many of the bytes it found held made no frame.
  std::size_t framed_bytes_ = 0;
  // Where the loop last saw a prefix (from the front), so it is not searched for twice.
  std::size_t known_prefix_at_ = kNoPrefix;
  // The prefix read as a little-endian word, and the mask of its bytes, for candidates that have
  // eight bytes to read.
  std::uint64_t prefix_word_ = 0;
  std::uint64_t prefix_mask_ = 0;
  ParsedMessageChannel::Sender sender_;
  std::shared_ptr<const utils::CallOffMark> origin_;
  // Shared by every copy, like the channel.
  std::shared_ptr<std::atomic_flag> dispatch_claimed_ = std::make_shared<std::atomic_flag>();
  unsigned made_in_ = utils::fork_generation();  // the channel's fork generation, kept by copies
  // Messages of the slice being parsed, sent together when it is done: one lock round and one
  // wake-up of the receivers per slice rather than per frame. Empty between calls; the capacity
  // is kept, so steady feeding does not allocate it again.
  std::vector<std::shared_ptr<const ParsedMessage>> pending_;

  static constexpr std::size_t kNoPrefix = static_cast<std::size_t>(-1);
};

// The parser of `type` for `device_id`.
MessageParser message_parser_new(std::string device_id, MsgType type);

}  // namespace vexa::proto
