#include "proto/flex_messages.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "proto/tutel/msg_builder.hpp"
#include "utils/forks.hpp"
#include "utils/prefetch.hpp"

namespace vexa::proto {

namespace {

using tutel_proto::FlexData;
using tutel_proto::SensorApp;

constexpr std::uint32_t kFlexDataField = 22;
// More channel byte strings than one frame normally carries (one); beyond this the general
// decoding takes the frame.
constexpr std::size_t kMaxParts = 8;
// Idle messages kept at the most (about 1.3 kB each): more than a reader that drains the flex
// buffer in large takes holds at once, so a steady stream allocates none.
constexpr std::size_t kMaxIdle = 8192;
// Slots a decoding thread takes from the shared pool at a time.
constexpr std::size_t kTakeBatch = 64;

// What a flex-only payload holds, read before a message is taken for it.
struct FlexFields {
  tutel_proto::ConfigErr error{};
  std::uint32_t seq_num = 0;
  std::array<std::span<const std::uint8_t>, kMaxParts> parts;
  std::size_t part_count = 0;
};

// True when `payload` is one flex_data field spanning all of it, whose own fields are error,
// seq_num and channel_adc_value only. Each is read by the primitive the general decoding uses for
// it, so a payload taken here decodes to the same message there.
bool read_flex_only(std::span<const std::uint8_t> payload, FlexFields& out) {
  wire::Reader r(payload);
  std::uint32_t field;
  wire::WireType type;
  if (!r.read_key(field, type) || field != kFlexDataField || type != wire::WireType::LengthDelimited) return false;
  const std::uint8_t* limit;
  if (!r.read_limit(limit) || limit != r.end()) return false;
  // The content ends where the payload ends, so no read below can pass its end.
  while (r.pos() < limit) {
    if (!r.read_key(field, type)) return false;
    switch (field) {
      case 1:
        if (!wire::merge_scalar<wire::Enum<tutel_proto::ConfigErr>>(r, type, out.error)) return false;
        break;
      case 2:
        if (!wire::merge_scalar<wire::Uint32>(r, type, out.seq_num)) return false;
        break;
      case 4: {
        const std::uint8_t* data;
        std::size_t size;
        if (out.part_count == kMaxParts || type != wire::WireType::LengthDelimited) return false;
        if (!r.read_delimited(data, size)) return false;
        out.parts[out.part_count++] = {data, size};
        break;
      }
      default: return false;
    }
  }
  return true;
}

// One recycled message with the room for the control block of the shared pointers to it, so that
// handing it out allocates nothing. Its message is a SensorApp that carries flex data alone, and
// whatever the last frame left there is overwritten by the next.
struct Slot {
  Slot() : flex(&parsed.message.tutel()->get_if<SensorApp>()->flex_data.emplace()) {}

  ParsedMessage parsed{std::string(), DecodedMessage(TutelMessage(SensorApp{})), nullptr};
  FlexData* const flex;  // the message's flex data, present from the start
  alignas(std::max_align_t) unsigned char control[64];
};

// Fetches what filling the slot `ahead` frames from now writes, one level of pointers per frame
// (the slot, its flex data, the list of byte strings): the slots were last touched long ago or
// by other threads, and waiting for each line in turn cost more than the decoding itself.
void fetch_ahead(Slot* slot, int ahead) {
  switch (ahead) {
    case 3: utils::prefetch_write(slot); break;
    case 2: utils::prefetch_write(slot->flex); break;
    case 1: utils::prefetch_write(slot->flex->channel_adc_value.data()); break;
    default: break;
  }
}

// On a cache line of its own: the threads that take and give back messages touch nothing else near it.
class alignas(64) Pool {
 public:
  // Moves up to `count` idle slots to the end of `out`.
  void take(std::vector<Slot*>& out, std::size_t count) {
    std::lock_guard lock(mutex_);
    const std::size_t n = std::min(count, idle_.size());
    out.insert(out.end(), idle_.end() - static_cast<std::ptrdiff_t>(n), idle_.end());
    idle_.resize(idle_.size() - n);
  }

  void give_back(Slot* slot) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        if (idle_.capacity() == 0) idle_.reserve(kMaxIdle);  // once, so the pushes below never allocate
        idle_.push_back(slot);
        return;
      }
    }
    delete slot;
  }

  std::size_t idle() {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

 private:
  utils::ProcessLock mutex_;  // taken around a fork
  std::vector<Slot*> idle_;
};

// Never destroyed: a message may be released while static destructors run at exit.
Pool& pool() {
  static auto* instance = new Pool();
  return *instance;
}

// Slots a decoding thread took from the pool in one lock round. Taking one then touches no
// shared memory: a locked instruction per frame would wait there for the stores that filled the
// previous frame's message to reach memory, rather than let them go on meanwhile.
struct TakenSlots {
  std::vector<Slot*> slots;

  ~TakenSlots() {
    for (Slot* slot : slots) pool().give_back(slot);
  }

  Slot* take() {
    if (slots.empty()) pool().take(slots, kTakeBatch);
    if (slots.empty()) return new Slot();
    Slot* slot = slots.back();
    slots.pop_back();
    const std::size_t n = slots.size();
    for (int ahead = 1; ahead <= 3 && static_cast<std::size_t>(ahead) <= n; ++ahead)
      fetch_ahead(slots[n - ahead], ahead);
    return slot;
  }
};

thread_local TakenSlots taken;

// Places the shared pointers' control block in the slot. The control block is the last thing to
// go (after the last weak reference too), so its deallocation is where the slot becomes free.
template <class T>
struct SlotAllocator {
  using value_type = T;
  Slot* slot;

  explicit SlotAllocator(Slot* s) noexcept : slot(s) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& other) noexcept : slot(other.slot) {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= sizeof(Slot::control) && alignof(T) <= alignof(std::max_align_t),
                  "the control block does not fit its room in the slot");
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(slot->control);
  }
  void deallocate(T*, std::size_t) noexcept { pool().give_back(slot); }

  template <class U>
  friend bool operator==(const SlotAllocator& a, const SlotAllocator<U>& b) noexcept {
    return a.slot == b.slot;
  }
};

// The message stays as it is when its last holder lets go: the slot keeps it for the next frame.
struct KeepMessage {
  void operator()(const ParsedMessage*) const noexcept {}
};

}  // namespace

std::shared_ptr<const ParsedMessage> decode_flex_sensor_message(std::string_view device_id, std::uint8_t source,
                                                                std::uint8_t destination,
                                                                std::span<const std::uint8_t> payload,
                                                                std::shared_ptr<const utils::CallOffMark> origin) {
  // Module 3 speaks as the sensor unless the target is the control box.
  if (source != 3 || destination != 1 || tutel::tutel_target_flag()) return nullptr;
  FlexFields fields;
  if (!read_flex_only(payload, fields)) return nullptr;

  Slot* slot = taken.take();
  try {
    ParsedMessage& parsed = slot->parsed;
    parsed.device_id.assign(device_id);
    parsed.origin = std::move(origin);
    FlexData* flex = slot->flex;
    flex->error = fields.error;
    flex->seq_num = fields.seq_num;
    // The byte strings already there keep their room.
    auto& values = flex->channel_adc_value;
    values.resize(fields.part_count);
    for (std::size_t i = 0; i < fields.part_count; ++i)
      values[i].assign(fields.parts[i].begin(), fields.parts[i].end());
    return std::shared_ptr<const ParsedMessage>(&parsed, KeepMessage{}, SlotAllocator<ParsedMessage>(slot));
  } catch (...) {
    pool().give_back(slot);
    throw;
  }
}

std::size_t idle_flex_sensor_messages() { return pool().idle() + taken.slots.size(); }

}  // namespace vexa::proto
