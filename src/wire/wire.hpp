// The protobuf wire primitives and decode errors that every generated message calls.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexa::wire {

// The nesting budget of a top-level decode; one less for each nesting level.
inline constexpr int kRecursionLimit = 100;

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ... as the failure texts name them.
std::string_view wire_type_name(WireType type) noexcept;

// One row of an enum's table (the generated `k<Enum>Values` arrays).
struct EnumValue {
  std::int32_t number;
  std::string_view proto_name;  // upper case, as the JSON writes it
  std::string_view debug_name;  // as the debug text prints it
};

// A (message name, field name) pair of a decode error's stack; both point at static texts.
struct FieldRef {
  std::string_view message;
  std::string_view field;
  friend bool operator==(const FieldRef&, const FieldRef&) = default;
};

// What a failed decode yields: one of the fixed descriptions of the wire rules and the stack of
// (message, field) pairs, innermost first. The description lives in the value itself, so
// making an error allocates nothing; only the stack grows as the error leaves nested fields.
class DecodeError {
 public:
  enum class Code : std::uint8_t {
    kInvalidVarint,
    kInvalidKeyValue,       // with the key
    kInvalidWireTypeValue,  // with the number (6 or 7)
    kInvalidTagValue,
    kInvalidWireType,  // with the wire types found and expected
    kBufferUnderflow,
    kDelimitedLengthExceeded,
    kRecursionLimitReached,
    kUnexpectedEndGroupTag,
    kInvalidUtf8,
  };

  // A description without a number.
  explicit DecodeError(Code code) noexcept;
  // kInvalidKeyValue or kInvalidWireTypeValue with its number.
  DecodeError(Code code, std::uint64_t number) noexcept;
  // kInvalidWireType.
  DecodeError(WireType found, WireType expected) noexcept;

  [[nodiscard]] Code code() const noexcept { return code_; }
  [[nodiscard]] std::string_view description() const noexcept { return {text_, length_}; }
  [[nodiscard]] const std::vector<FieldRef>& stack() const noexcept { return stack_; }

  // Appends the pair of an enclosing field (called as the error leaves that field's merge).
  void push(std::string_view message, std::string_view field) { stack_.push_back({message, field}); }

  // DecodeError { description: "...", stack: [("Msg", "field"), ...] }.
  void append_debug_text(std::string& out) const;
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const DecodeError& a, const DecodeError& b) noexcept {
    return a.description() == b.description() && a.stack_ == b.stack_;
  }

 private:
  static constexpr std::size_t kTextCapacity = 72;  // the longest text is 61 characters

  void set_text(std::string_view a, std::string_view b = {}, std::string_view c = {}, std::string_view d = {},
                std::string_view e = {}) noexcept;

  Code code_;
  std::uint8_t length_ = 0;
  char text_[kTextCapacity] = {};
  std::vector<FieldRef> stack_;
};

// True when the bytes are well-formed UTF-8 (the same set that Python's strict decoder
// accepts: no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(const std::uint8_t* data, std::size_t size) noexcept;

// A read cursor over one payload. Every read is bounded by the end of the whole payload, not by
// the length of the nested field being read: a field that runs past its enclosing length is
// read and then reported as "delimited length exceeded" (the LrParamStd case).
// Operations return false on failure, with the error recorded here.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  [[nodiscard]] const std::uint8_t* pos() const noexcept { return pos_; }
  [[nodiscard]] const std::uint8_t* end() const noexcept { return end_; }
  [[nodiscard]] std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }

  bool read_varint(std::uint64_t& out) noexcept {
    if (pos_ != end_ && *pos_ < 0x80) {
      out = *pos_++;
      return true;
    }
    return read_varint_slow(out);
  }

  // A key with its checks: key value, wire type value, tag 0.
  bool read_key(std::uint32_t& field, WireType& type) noexcept {
    std::uint64_t key;
    if (pos_ != end_ && *pos_ < 0x80) {
      key = *pos_++;
    } else if (!read_varint_slow(key)) {
      return false;
    }
    if (key > 0xFFFFFFFFu) return fail(DecodeError(DecodeError::Code::kInvalidKeyValue, key));
    const auto wire = static_cast<std::uint32_t>(key & 7);
    if (wire > 5) return fail(DecodeError(DecodeError::Code::kInvalidWireTypeValue, wire));
    if (key < 8) return fail(DecodeError(DecodeError::Code::kInvalidTagValue));
    field = static_cast<std::uint32_t>(key >> 3);
    type = static_cast<WireType>(wire);
    return true;
  }

  // A length prefix, checked against the bytes left; `limit` is where the content ends.
  bool read_limit(const std::uint8_t*& limit) noexcept {
    std::uint64_t length;
    if (!read_varint(length)) return false;
    if (length > remaining()) return fail(DecodeError(DecodeError::Code::kBufferUnderflow));
    limit = pos_ + length;
    return true;
  }

  // A length-delimited value: its checked length, then its content (the cursor moves past it).
  bool read_delimited(const std::uint8_t*& data, std::size_t& size) noexcept {
    const std::uint8_t* limit;
    if (!read_limit(limit)) return false;
    data = pos_;
    size = static_cast<std::size_t>(limit - pos_);
    pos_ = limit;
    return true;
  }

  bool read_fixed32(std::uint32_t& out) noexcept {
    if (remaining() < 4) return fail(DecodeError(DecodeError::Code::kBufferUnderflow));
    out = static_cast<std::uint32_t>(pos_[0]) | static_cast<std::uint32_t>(pos_[1]) << 8 |
          static_cast<std::uint32_t>(pos_[2]) << 16 | static_cast<std::uint32_t>(pos_[3]) << 24;
    pos_ += 4;
    return true;
  }

  // Moves to a position up to `end()` that a bulk read of well-formed values reached.
  void move_to(const std::uint8_t* p) noexcept {
    assert(p >= pos_ && p <= end_);
    pos_ = p;
  }

  // Checks a known field's wire type ("invalid wire type: X (expected Y)").
  bool expect(WireType found, WireType expected) noexcept {
    return found == expected || fail(DecodeError(found, expected));
  }

  // Skips an unknown field at the given budget.
  bool skip_field(WireType type, std::uint32_t field, int budget) noexcept;

  // Records a failure; returns false.
  bool fail(DecodeError error) noexcept {
    error_.emplace(std::move(error));
    return false;
  }
  bool fail(DecodeError::Code code) noexcept { return fail(DecodeError(code)); }

  // Appends the pair of the field whose merge failed; returns false.
  bool push(std::string_view message, std::string_view field) {
    assert(error_.has_value());
    error_->push(message, field);
    return false;
  }

  [[nodiscard]] DecodeError take_error() && {
    assert(error_.has_value());
    return std::move(*error_);
  }

 private:
  bool read_varint_slow(std::uint64_t& out) noexcept;
  bool advance(std::uint64_t count) noexcept;

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  std::optional<DecodeError> error_;
};

// ---------------------------------------------------------------------------------------------
// Encoding primitives. Writers take a pointer into a buffer that `encoded_len` sized exactly.

// Bytes of a varint: 1 to 10, from the position of the highest set bit.
constexpr std::size_t varint_size(std::uint64_t value) noexcept {
  return static_cast<std::size_t>(((63 - std::countl_zero(value | 1)) * 9 + 73) / 64);
}

// The same for a 32-bit value, by comparisons rather than the highest bit: a loop over a packed
// list of them adds up in vector registers.
constexpr std::size_t varint_size32(std::uint32_t value) noexcept {
  return 1 + std::size_t{value >= 1u << 7} + std::size_t{value >= 1u << 14} + std::size_t{value >= 1u << 21} +
         std::size_t{value >= 1u << 28};
}

inline std::uint8_t* write_varint(std::uint8_t* p, std::uint64_t value) noexcept {
  while (value >= 0x80) {
    *p++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(value);
  return p;
}

constexpr std::uint32_t make_key(std::uint32_t field, WireType type) noexcept {
  return field << 3 | static_cast<std::uint32_t>(type);
}
constexpr std::size_t key_size(std::uint32_t field) noexcept { return varint_size(make_key(field, WireType::Varint)); }
inline std::uint8_t* write_key(std::uint8_t* p, std::uint32_t field, WireType type) noexcept {
  return write_varint(p, make_key(field, type));
}

inline std::uint8_t* write_fixed32(std::uint8_t* p, std::uint32_t value) noexcept {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
  return p + 4;
}

// ---------------------------------------------------------------------------------------------
// Numeric kinds: how one value is read, measured and written. Int32 and enums are sign-extended
// to 64 bits on the wire; every 32-bit kind keeps the low 32 bits of the varint it reads.

struct Uint32 {
  using type = std::uint32_t;
  static constexpr WireType kWireType = WireType::Varint;
  static constexpr type from_varint(std::uint64_t x) noexcept { return static_cast<type>(x); }
  static bool read(Reader& r, type& v) noexcept {
    std::uint64_t x;
    if (!r.read_varint(x)) return false;
    v = from_varint(x);
    return true;
  }
  static constexpr std::uint64_t to_varint(type v) noexcept { return v; }
  static constexpr std::size_t size(type v) noexcept { return varint_size32(v); }
  static std::uint8_t* write(std::uint8_t* p, type v) noexcept { return write_varint(p, v); }
  static constexpr bool is_default(type v) noexcept { return v == 0; }
};

struct Int32 {
  using type = std::int32_t;
  static constexpr WireType kWireType = WireType::Varint;
  static constexpr type from_varint(std::uint64_t x) noexcept {
    return static_cast<type>(static_cast<std::uint32_t>(x));
  }
  static bool read(Reader& r, type& v) noexcept {
    std::uint64_t x;
    if (!r.read_varint(x)) return false;
    v = from_varint(x);
    return true;
  }
  static constexpr std::uint64_t to_varint(type v) noexcept {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  }
  // A negative value takes all ten bytes: five for its low 32 bits, five for the sign extension.
  static constexpr std::size_t size(type v) noexcept {
    return varint_size32(static_cast<std::uint32_t>(v)) + 5 * std::size_t{v < 0};
  }
  static std::uint8_t* write(std::uint8_t* p, type v) noexcept { return write_varint(p, to_varint(v)); }
  static constexpr bool is_default(type v) noexcept { return v == 0; }
};

struct Uint64 {
  using type = std::uint64_t;
  static constexpr WireType kWireType = WireType::Varint;
  static constexpr type from_varint(std::uint64_t x) noexcept { return x; }
  static bool read(Reader& r, type& v) noexcept { return r.read_varint(v); }
  static constexpr std::uint64_t to_varint(type v) noexcept { return v; }
  static constexpr std::size_t size(type v) noexcept { return varint_size(v); }
  static std::uint8_t* write(std::uint8_t* p, type v) noexcept { return write_varint(p, v); }
  static constexpr bool is_default(type v) noexcept { return v == 0; }
};

struct Bool {
  using type = bool;
  static constexpr WireType kWireType = WireType::Varint;
  static constexpr type from_varint(std::uint64_t x) noexcept { return x != 0; }
  static bool read(Reader& r, type& v) noexcept {
    std::uint64_t x;
    if (!r.read_varint(x)) return false;
    v = from_varint(x);
    return true;
  }
  static constexpr std::uint64_t to_varint(type v) noexcept { return v ? 1 : 0; }
  static constexpr std::size_t size(type) noexcept { return 1; }
  static std::uint8_t* write(std::uint8_t* p, type v) noexcept {
    *p = v ? 1 : 0;
    return p + 1;
  }
  static constexpr bool is_default(type v) noexcept { return !v; }
};

struct Float {
  using type = float;
  static constexpr WireType kWireType = WireType::ThirtyTwoBit;
  static constexpr std::size_t kFixedSize = 4;
  static bool read(Reader& r, type& v) noexcept {
    std::uint32_t bits;
    if (!r.read_fixed32(bits)) return false;
    v = std::bit_cast<float>(bits);
    return true;
  }
  static constexpr std::size_t size(type) noexcept { return 4; }
  static std::uint8_t* write(std::uint8_t* p, type v) noexcept {
    return write_fixed32(p, std::bit_cast<std::uint32_t>(v));
  }
  // Negative zero compares equal to 0.0 and is not written; a NaN compares unequal and is.
  static constexpr bool is_default(type v) noexcept { return v == 0.0f; }
};

// An open enum: the member holds any 32-bit number, named or not.
template <class E>
struct Enum {
  using type = E;
  static constexpr WireType kWireType = WireType::Varint;
  static constexpr type from_varint(std::uint64_t x) noexcept { return static_cast<E>(Int32::from_varint(x)); }
  static bool read(Reader& r, type& v) noexcept {
    std::uint64_t x;
    if (!r.read_varint(x)) return false;
    v = from_varint(x);
    return true;
  }
  static constexpr std::uint64_t to_varint(type v) noexcept { return Int32::to_varint(static_cast<std::int32_t>(v)); }
  static constexpr std::size_t size(type v) noexcept { return Int32::size(static_cast<std::int32_t>(v)); }
  static std::uint8_t* write(std::uint8_t* p, type v) noexcept { return Int32::write(p, static_cast<std::int32_t>(v)); }
  static constexpr bool is_default(type v) noexcept { return static_cast<std::int32_t>(v) == 0; }
};

template <class K>
concept FixedSizeKind = requires {
  K::kFixedSize;
};

// ---------------------------------------------------------------------------------------------
// Field merges. Each checks the wire type first.

template <class K>
inline bool merge_scalar(Reader& r, WireType type, typename K::type& value) noexcept {
  return r.expect(type, K::kWireType) && K::read(r, value);
}

// ---------------------------------------------------------------------------------------------
// Packed runs in bulk. A long run is taken whole where its bytes are well-formed; whatever the
// bulk step leaves (a short tail, or the first malformed value) goes through the element-wise
// reads, so that a failure is found and reported exactly as those reads report it, with the
// elements before it appended.

namespace packed {

// Grows `values` to hold `needed` elements. Growth stays geometric: an exact reserve per run
// would copy the whole list again for every one of many short runs of the same field.
template <class Vec>
inline void reserve_for(Vec& values, std::size_t needed) {
  if (needed > values.capacity()) values.reserve(std::max(needed, 2 * values.capacity()));
}

// Bytes below 0x80 in [p, end): each varint ends in exactly one, so this bounds the elements.
inline std::size_t count_varint_ends(const std::uint8_t* p, const std::uint8_t* end) noexcept {
  std::size_t count = 0;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    // One in the low bit of each byte whose top bit is clear; the byte sum counts them.
    const std::uint64_t ends = (~word & 0x8080808080808080ull) >> 7;
    count += static_cast<std::size_t>((ends * 0x0101010101010101ull) >> 56);
  }
  for (; p < end; ++p) count += *p < 0x80;
  return count;
}

// One varint at p, with at least ten bytes readable there; `next` is null for a malformed one
// (eleven bytes or more, or a tenth byte above 1), which the element-wise read then reports.
// A varint of up to five bytes is read from one 8-byte load without a branch on its length:
// in a list of mixed lengths such branches miss often, and a miss costs more than the whole
// decoding. Longer ones (negative int32s, large uint64s) take a loop.
struct ParsedVarint {
  const std::uint8_t* next;
  std::uint64_t value;
};
[[gnu::always_inline]] inline ParsedVarint parse_varint_unchecked(const std::uint8_t* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  const std::uint64_t ends = ~w & 0x8080808080808080ull;  // the top bit of each last-byte candidate
  const int n = std::countr_zero(ends) / 8 + 1;           // 9 when none of the eight ends it
  if (n <= 5) [[likely]] {
    w &= ~std::uint64_t{0} >> (64 - 8 * n);
    const std::uint64_t value =
        (w & 0x7F) | (w >> 1 & 0x3F80) | (w >> 2 & 0x1FC000) | (w >> 3 & 0xFE00000) | (w >> 4 & 0x7F0000000);
    return {p + n, value};
  }
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    const std::uint8_t byte = p[i];
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      if (i == 9 && byte > 1) break;
      return {p + i + 1, value};
    }
  }
  return {nullptr, 0};
}

// Reads the elements of a fixed-size run where they lie: the wire is little-endian, and its bytes
// need not be aligned for the element type, so each element is copied out of them.
template <class T>
class FixedRunIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using iterator_concept = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = T;

  FixedRunIterator() = default;
  explicit FixedRunIterator(const std::uint8_t* p) noexcept : p_(p) {}
  T operator*() const noexcept {
    T v;
    std::memcpy(&v, p_, sizeof(T));
    return v;
  }
  T operator[](difference_type n) const noexcept { return *(*this + n); }
  FixedRunIterator& operator++() noexcept { return p_ += sizeof(T), *this; }
  FixedRunIterator operator++(int) noexcept { return std::exchange(*this, *this + 1); }
  FixedRunIterator& operator--() noexcept { return p_ -= sizeof(T), *this; }
  FixedRunIterator operator--(int) noexcept { return std::exchange(*this, *this - 1); }
  FixedRunIterator& operator+=(difference_type n) noexcept { return p_ += n * difference_type{sizeof(T)}, *this; }
  FixedRunIterator& operator-=(difference_type n) noexcept { return *this += -n; }
  friend FixedRunIterator operator+(FixedRunIterator i, difference_type n) noexcept { return i += n; }
  friend FixedRunIterator operator+(difference_type n, FixedRunIterator i) noexcept { return i += n; }
  friend FixedRunIterator operator-(FixedRunIterator i, difference_type n) noexcept { return i -= n; }
  friend difference_type operator-(FixedRunIterator a, FixedRunIterator b) noexcept {
    return (a.p_ - b.p_) / difference_type{sizeof(T)};
  }
  friend bool operator==(FixedRunIterator a, FixedRunIterator b) noexcept { return a.p_ == b.p_; }
  friend auto operator<=>(FixedRunIterator a, FixedRunIterator b) noexcept { return a.p_ <=> b.p_; }

 private:
  const std::uint8_t* p_ = nullptr;
};

// From this many elements on, a fixed-size run is copied as bytes (see append_fixed).
inline constexpr std::size_t kFixedRunBulk = 64;

// Appends `count` elements read where they lie from `p`: the list grows once, and its new
// elements are made straight from the bytes, with no zeroing pass before the copy.
template <class T, class Vec>
inline void append_run(Vec& values, const std::uint8_t* p, std::size_t count) {
  reserve_for(values, values.size() + count);
  const FixedRunIterator<T> first(p);
  values.insert(values.end(), first, first + static_cast<std::ptrdiff_t>(count));
}

// Appends the whole elements of a fixed-size run. The wire's bytes need not be aligned for the
// element type (a run lies at any offset in a payload), so they are never read through a pointer
// to it. A long run is copied as bytes into the list's storage by one memcpy, far faster than a
// loop of element reads; the list zeroes its new elements first (a std::vector cannot grow
// without), which costs a pass of stores over them. A short run is copied in place (append_run),
// cheaper than the calls. (Only for a std::vector, whose elements are contiguous.)
template <class K, class Vec>
inline void append_fixed(Reader& r, const std::uint8_t* limit, Vec& values) {
  using T = typename K::type;
  static_assert(sizeof(T) == K::kFixedSize && std::is_trivially_copyable_v<T>);
  const std::size_t count = static_cast<std::size_t>(limit - r.pos()) / K::kFixedSize;
  if (count == 0) return;
  if constexpr (std::is_same_v<Vec, std::vector<T>>) {
    if (count >= kFixedRunBulk) {
      const std::size_t old = values.size();
      reserve_for(values, old + count);
      values.resize(old + count);
      std::memcpy(values.data() + old, r.pos(), count * K::kFixedSize);
      r.move_to(r.pos() + count * K::kFixedSize);
      return;
    }
  }
  append_run<T>(values, r.pos(), count);
  r.move_to(r.pos() + count * K::kFixedSize);
}

// Appends the varints of a run while ten bytes are left before its end, so that no read looks
// past it; stops at a malformed one. The list grows once, by the run's element count.
template <class K, class Vec>
inline void append_varints(Reader& r, const std::uint8_t* limit, Vec& values) {
  const std::uint8_t* p = r.pos();
  if (limit - p < 10) return;
  const std::size_t old = values.size();
  const std::size_t most = count_varint_ends(p, limit);
  reserve_for(values, old + most);
  values.resize(old + most);
  typename K::type* out = values.data() + old;
  while (limit - p >= 10) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if ((word & 0x8080808080808080ull) == 0) {
      // Eight one-byte values (small numbers, most enums): the next load need not wait for
      // the length of each.
      for (int k = 0; k < 8; ++k) out[k] = K::from_varint(p[k]);
      out += 8;
      p += 8;
      continue;
    }
    const ParsedVarint v = parse_varint_unchecked(p);
    if (!v.next) break;
    *out++ = K::from_varint(v.value);
    p = v.next;
  }
  values.resize(static_cast<std::size_t>(out - values.data()));
  r.move_to(p);
}

// A varint of a 32-bit value in one 8-byte store, without a branch on its length; the bytes
// past it are garbage for what follows to overwrite, so at least seven bytes must follow.
inline std::uint8_t* write_varint32_wide(std::uint8_t* p, std::uint32_t x) noexcept {
  // The continuation bits of a varint of 1 to 5 bytes.
  static constexpr std::uint64_t kContinued[5] = {0, 0x80, 0x8080, 0x808080, 0x80808080};
  const std::uint64_t v = x;
  const std::size_t n = varint_size(v);
  std::uint64_t w = (v & 0x7F) | (v << 1 & 0x7F00) | (v << 2 & 0x7F0000) | (v << 3 & 0x7F000000) |
                    (v << 4 & 0xF00000000) | kContinued[n - 1];
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  std::memcpy(p, &w, 8);
  return p + n;
}

// The ten bytes of a value whose high 32 bits are all ones (a negative int32 or enum, sign-extended),
// in two stores and no room needed after them: past the low 32 bits such a varint is all ones.
inline std::uint8_t* write_varint_high_ones(std::uint8_t* p, std::uint32_t low) noexcept {
  const std::uint64_t v = low;
  std::uint64_t w = (v & 0x7F) | (v << 1 & 0x7F00) | (v << 2 & 0x7F0000) | (v << 3 & 0x7F000000) |
                    (v << 4 & 0xF00000000) | 0x7000000000ull | 0xFFFFFF8080808080ull;
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  std::memcpy(p, &w, 8);
  p[8] = 0xFF;
  p[9] = 0x01;
  return p + 10;
}

// One element's varint: a negative int32 or enum takes the branch-free ten bytes, anything else
// the loop.
inline std::uint8_t* write_element_varint(std::uint8_t* p, std::uint64_t x) noexcept {
  if (x >> 32 == 0xFFFFFFFFu) return write_varint_high_ones(p, static_cast<std::uint32_t>(x));
  return write_varint(p, x);
}

// Eight values of which some take more than a byte, each written without a branch on its
// length (seven more bytes of the run must follow the last). Kept out of the loop that calls it,
// so that the loop stays small for the common run of one-byte values.
template <class K, class T>
[[gnu::noinline]] std::uint8_t* write_eight_wide(std::uint8_t* p, const T* values) noexcept {
  for (int k = 0; k < 8; ++k) {
    const std::uint64_t x = K::to_varint(values[k]);
    p = x >> 32 == 0 ? write_varint32_wide(p, static_cast<std::uint32_t>(x)) : write_element_varint(p, x);
  }
  return p;
}

// Writes the elements of a run (its length already written).
template <class K, class Vec>
inline std::uint8_t* write_elements(std::uint8_t* p, const Vec& values) noexcept {
  if constexpr (FixedSizeKind<K> && std::endian::native == std::endian::little) {
    const std::size_t n = values.size() * K::kFixedSize;
    std::memcpy(p, values.data(), n);
    return p + n;
  } else if constexpr (FixedSizeKind<K> || !requires { values.data(); }) {
    for (auto v : values) p = K::write(p, v);
    return p;
  } else {
    const auto* it = values.data();
    const auto* const end = it + values.size();
    // Eight values at a time while eight more follow them, so that a value's 8-byte store stays
    // inside the run. Eight one-byte values (small numbers, most enums) take one test and no
    // branch each; other values are written without a branch on their length.
    for (; end - it >= 16; it += 8) {
      // A 32-bit kind is tested on its own 32 bits (a negative value has the top one set).
      using Bits = std::conditional_t<sizeof(*it) == 4, std::uint32_t, std::uint64_t>;
      Bits any = 0;
      for (int k = 0; k < 8; ++k) any |= static_cast<Bits>(K::to_varint(it[k]));
      if (any < 0x80) {
        for (int k = 0; k < 8; ++k) p[k] = static_cast<std::uint8_t>(K::to_varint(it[k]));
        p += 8;
        continue;
      }
      p = write_eight_wide<K>(p, it);
    }
    for (; it != end; ++it) p = write_varint(p, K::to_varint(*it));
    return p;
  }
}

// Appends the elements of a packed run one read at a time, up to `limit`: what the bulk steps
// leave, and the measure of what they must do.
template <class K, class Vec>
bool append_each(Reader& r, const std::uint8_t* limit, Vec& values) {
  while (r.pos() < limit) {
    typename K::type v;
    if (!K::read(r, v)) return false;
    values.push_back(v);
  }
  return r.pos() == limit || r.fail(DecodeError::Code::kDelimitedLengthExceeded);
}

}  // namespace packed

// A packed run or one element in the element's own wire type; both append.
template <class K, class Vec>
bool merge_repeated(Reader& r, WireType type, Vec& values) {
  if (type == WireType::LengthDelimited) {
    const std::uint8_t* limit;
    if (!r.read_limit(limit)) return false;
    if constexpr (FixedSizeKind<K>) {
      if constexpr (std::endian::native == std::endian::little) {
        packed::append_fixed<K>(r, limit, values);
      } else {
        packed::reserve_for(values, values.size() + static_cast<std::size_t>(limit - r.pos()) / K::kFixedSize);
      }
    } else if constexpr (requires { values.data(); }) {  // not std::vector<bool>
      packed::append_varints<K>(r, limit, values);
    }
    return packed::append_each<K>(r, limit, values);
  }
  if (!r.expect(type, K::kWireType)) return false;
  typename K::type v;
  if (!K::read(r, v)) return false;
  values.push_back(v);
  return true;
}

bool merge_string(Reader& r, WireType type, std::string& value);
bool merge_bytes(Reader& r, WireType type, std::vector<std::uint8_t>& value);

// Each occurrence appends one element.
bool merge_repeated_string(Reader& r, WireType type, std::vector<std::string>& values);
bool merge_repeated_bytes(Reader& r, WireType type, std::vector<std::vector<std::uint8_t>>& values);

// A nested message, merged into `message` at the parent's budget (its fields see budget - 1).
template <class M>
bool merge_message(Reader& r, WireType type, M& message, int budget) {
  if (!r.expect(type, WireType::LengthDelimited)) return false;
  if (budget <= 0) return r.fail(DecodeError::Code::kRecursionLimitReached);
  const std::uint8_t* limit;
  if (!r.read_limit(limit)) return false;
  if (!message.merge_from(r, limit, budget - 1)) return false;
  return r.pos() == limit || r.fail(DecodeError::Code::kDelimitedLengthExceeded);
}

// An optional message field: an absent one is first set to a default message.
template <class M>
inline M& present(std::optional<M>& field) {
  if (!field) field.emplace();
  return *field;
}

template <class M>
bool merge_repeated_message(Reader& r, WireType type, std::vector<M>& values, int budget) {
  if (!r.expect(type, WireType::LengthDelimited)) return false;
  return merge_message(r, type, values.emplace_back(), budget);
}

// ---------------------------------------------------------------------------------------------
// Field sizes and writers. `len_*` and `write_*` leave out a value the kinds
// table excludes; the `_always` forms write it regardless (oneof members, list elements).

template <class K>
constexpr std::size_t len_scalar_always(std::uint32_t field, typename K::type v) noexcept {
  return key_size(field) + K::size(v);
}
template <class K>
constexpr std::size_t len_scalar(std::uint32_t field, typename K::type v) noexcept {
  return K::is_default(v) ? 0 : len_scalar_always<K>(field, v);
}
template <class K>
inline std::uint8_t* write_scalar_always(std::uint8_t* p, std::uint32_t field, typename K::type v) noexcept {
  p = write_key(p, field, K::kWireType);
  return K::write(p, v);
}
template <class K>
inline std::uint8_t* write_scalar(std::uint8_t* p, std::uint32_t field, typename K::type v) noexcept {
  return K::is_default(v) ? p : write_scalar_always<K>(p, field, v);
}

// The sizes of the nested messages and long packed runs of the message being encoded on this
// thread, in the order the encoding meets them: encoded_len writes them down and encode_raw reads
// them back. Without them, each nested message's size would be worked out again by every level
// above it, which a report of many small nested messages pays several times over, and each long
// run of varints would be summed twice. Only encode and encode_append keep one; a plain
// encoded_len() call writes nothing down.
class SizePlan {
 public:
  static SizePlan*& current() noexcept {
    static thread_local SizePlan* plan = nullptr;
    return plan;
  }

  // What `compute` returns, written down in its place among the others while a plan is made.
  // Sizes that `compute` writes down itself (those below it) come after its own.
  template <class F>
  static std::size_t record(F compute) noexcept {
    SizePlan* plan = current();
    if (plan == nullptr || plan->replaying_ || plan->incomplete_) return compute();
    std::size_t slot = 0;
    try {
      slot = plan->sizes_->size();
      plan->sizes_->push_back(0);
    } catch (...) {
      plan->incomplete_ = true;  // out of memory: sizes are worked out again while writing
      return compute();
    }
    const std::size_t n = compute();
    (*plan->sizes_)[slot] = n;
    return n;
  }

  // The next size written down, when the plan is read back; else what `compute` returns.
  template <class F>
  static std::size_t recall(F compute) noexcept {
    SizePlan* plan = current();
    if (plan == nullptr || !plan->replaying_) return compute();
    assert(plan->next_ < plan->sizes_->size() && (*plan->sizes_)[plan->next_] == compute());
    return (*plan->sizes_)[plan->next_++];
  }

  // Only a message that holds messages of its own has its size written down: a leaf's size is
  // worked out again more cheaply than it is kept.
  template <class M>
  static constexpr bool kPlanned = requires {
    requires M::kHoldsMessages;
  };

  // The size of a nested message while the encoding is measured.
  template <class M>
  static std::size_t size_of(const M& message) noexcept {
    const auto measure = [&] { return message.encoded_len(); };
    if constexpr (kPlanned<M>) return record(measure);
    return measure();
  }

  // The size of the next nested message that the encoding writes.
  template <class M>
  static std::size_t written_size_of(const M& message) noexcept {
    const auto measure = [&] { return message.encoded_len(); };
    if constexpr (kPlanned<M>) return recall(measure);
    return measure();
  }

 private:
  friend class SizePlanScope;
  explicit SizePlan(std::vector<std::size_t>* sizes) noexcept : sizes_(sizes) {}
  std::vector<std::size_t>* sizes_;
  std::size_t next_ = 0;
  bool replaying_ = false;
  bool incomplete_ = false;
};

// Keeps sizes on this thread for the length of the scope. The outermost scope of a thread reuses
// one list, so that an encoding allocates nothing for its plan once the thread has encoded a
// message as deep; a nested scope (the outer plan waits meanwhile) has a list of its own.
class SizePlanScope {
 public:
  SizePlanScope() noexcept
      : plan_(SizePlan::current() == nullptr ? &reused() : &own_), saved_(std::exchange(SizePlan::current(), &plan_)) {
    plan_.sizes_->clear();
  }
  ~SizePlanScope() { SizePlan::current() = saved_; }
  SizePlanScope(const SizePlanScope&) = delete;
  SizePlanScope& operator=(const SizePlanScope&) = delete;
  // Every size is written down: from now on they are read back.
  void replay() noexcept { plan_.replaying_ = !plan_.incomplete_; }

 private:
  static std::vector<std::size_t>& reused() noexcept {
    static thread_local std::vector<std::size_t> sizes;
    return sizes;
  }

  std::vector<std::size_t> own_;
  SizePlan plan_;
  SizePlan* saved_;
};

// The content size of a run of at least 16 varints, summed in 32-bit blocks, which vectorize
// where a 64-bit sum would not; a block of 2^24 elements of at most ten bytes cannot overflow.
template <class K, class Vec>
constexpr std::size_t long_varint_run_len(const Vec& values) noexcept {
  std::size_t n = 0;
  auto it = values.begin();
  for (std::size_t left = values.size(); left != 0;) {
    const std::size_t block = std::min<std::size_t>(left, std::size_t{1} << 24);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < block; ++i, ++it) sum += static_cast<std::uint32_t>(K::size(*it));
    n += sum;
    left -= block;
  }
  return n;
}

// A long run's size is worked out once per encoding (see SizePlan): written down here while the
// encoding is measured, read back in written_packed_content_len while it is written.
template <class K, class Vec>
[[gnu::noinline]] std::size_t recorded_long_run_len(const Vec& values) noexcept {
  return SizePlan::record([&] { return long_varint_run_len<K>(values); });
}
template <class K, class Vec>
[[gnu::noinline]] std::size_t recalled_long_run_len(const Vec& values) noexcept {
  return SizePlan::recall([&] { return long_varint_run_len<K>(values); });
}

// A short list is summed as it is: the setup of the vector loop would cost more.
template <class K, class Vec>
constexpr std::size_t short_varint_run_len(const Vec& values) noexcept {
  std::size_t n = 0;
  for (auto it = values.begin(); it != values.end(); ++it) n += K::size(*it);
  return n;
}

// Not constexpr: a long run's size is written down in the plan, which a constant evaluation has
// no place for. (A branch on std::is_constant_evaluated() would not do: clang 14 takes its
// constant side at run time inside the initializer of a const local, and the plan would miss the
// size that the writing then reads back.)
template <class K, class Vec>
inline std::size_t packed_content_len(const Vec& values) noexcept {
  if constexpr (FixedSizeKind<K>) {
    return values.size() * K::kFixedSize;
  } else {
    if (values.size() < 16) return short_varint_run_len<K>(values);
    return recorded_long_run_len<K>(values);
  }
}

// The same, while the encoding is written (a short run of varints never asks: see write_packed).
template <class K, class Vec>
inline std::size_t written_packed_content_len(const Vec& values) noexcept {
  if constexpr (FixedSizeKind<K>) {
    return values.size() * K::kFixedSize;
  } else {
    return recalled_long_run_len<K>(values);
  }
}

// A short run of varints (under 16) is written first and its length put before it afterwards,
// so that it is not summed a second time. Its content is at most 150 bytes, so the length takes
// one byte, or two and the content moves up by one.
template <class K, class Vec>
inline std::uint8_t* write_short_varint_run(std::uint8_t* p, const Vec& values) noexcept {
  assert(values.size() < 16);
  std::uint8_t* const start = p + 1;
  std::uint8_t* end = start;
  for (auto v : values) end = K::write(end, v);
  const auto n = static_cast<std::size_t>(end - start);
  if (n < 0x80) {
    *p = static_cast<std::uint8_t>(n);
    return end;
  }
  std::memmove(start + 1, start, n);
  write_varint(p, n);
  return end + 1;
}

template <class K, class Vec>
inline std::size_t len_packed(std::uint32_t field, const Vec& values) noexcept {
  if (values.empty()) return 0;
  const std::size_t n = packed_content_len<K>(values);
  return key_size(field) + varint_size(n) + n;
}
template <class K, class Vec>
inline std::uint8_t* write_packed(std::uint8_t* p, std::uint32_t field, const Vec& values) noexcept {
  if (values.empty()) return p;
  p = write_key(p, field, WireType::LengthDelimited);
  if constexpr (!FixedSizeKind<K>) {
    if (values.size() < 16) return write_short_varint_run<K>(p, values);
  }
  p = write_varint(p, written_packed_content_len<K>(values));
  return packed::write_elements<K>(p, values);
}

constexpr std::size_t len_delimited_always(std::uint32_t field, std::size_t size) noexcept {
  return key_size(field) + varint_size(size) + size;
}
constexpr std::size_t len_delimited(std::uint32_t field, std::size_t size) noexcept {
  return size == 0 ? 0 : len_delimited_always(field, size);
}
inline std::uint8_t* write_delimited_always(std::uint8_t* p, std::uint32_t field, const void* data,
                                            std::size_t size) noexcept {
  p = write_key(p, field, WireType::LengthDelimited);
  p = write_varint(p, size);
  if (size != 0) std::memcpy(p, data, size);
  return p + size;
}
inline std::uint8_t* write_delimited(std::uint8_t* p, std::uint32_t field, const void* data,
                                     std::size_t size) noexcept {
  return size == 0 ? p : write_delimited_always(p, field, data, size);
}

// Repeated string or bytes: one record per element, empty ones included.
template <class Vec>
constexpr std::size_t len_repeated_delimited(std::uint32_t field, const Vec& values) noexcept {
  std::size_t n = 0;
  for (const auto& v : values) n += len_delimited_always(field, v.size());
  return n;
}
template <class Vec>
inline std::uint8_t* write_repeated_delimited(std::uint8_t* p, std::uint32_t field, const Vec& values) noexcept {
  for (const auto& v : values) p = write_delimited_always(p, field, v.data(), v.size());
  return p;
}

template <class M>
inline std::size_t len_message(std::uint32_t field, const M& message) noexcept {
  return len_delimited_always(field, SizePlan::size_of(message));
}
template <class M>
inline std::uint8_t* write_message(std::uint8_t* p, std::uint32_t field, const M& message) noexcept {
  p = write_key(p, field, WireType::LengthDelimited);
  p = write_varint(p, SizePlan::written_size_of(message));
  return message.encode_raw(p);
}
template <class M>
inline std::size_t len_repeated_message(std::uint32_t field, const std::vector<M>& values) noexcept {
  std::size_t n = 0;
  for (const auto& v : values) n += len_message(field, v);
  return n;
}
template <class M>
inline std::uint8_t* write_repeated_message(std::uint8_t* p, std::uint32_t field,
                                            const std::vector<M>& values) noexcept {
  for (const auto& v : values) p = write_message(p, field, v);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Whole-message operations, shared by every generated message.

// Exactly one allocation, of the final size: every length is known before any byte is written.
template <class M>
std::vector<std::uint8_t> encode(const M& message) {
  SizePlanScope plan;
  const std::size_t size = message.encoded_len();
  plan.replay();
  std::vector<std::uint8_t> out(size);
  [[maybe_unused]] std::uint8_t* end = message.encode_raw(out.data());
  assert(end == out.data() + size);
  return out;
}

template <class M>
void encode_append(const M& message, std::vector<std::uint8_t>& out) {
  SizePlanScope plan;
  const std::size_t size = message.encoded_len();
  plan.replay();
  const std::size_t start = out.size();
  out.resize(start + size);
  [[maybe_unused]] std::uint8_t* end = message.encode_raw(out.data() + start);
  assert(end == out.data() + out.size());
}

template <class M>
std::expected<void, DecodeError> merge(M& message, std::span<const std::uint8_t> bytes, int budget) {
  Reader r(bytes);
  if (!message.merge_from(r, r.end(), budget)) return std::unexpected(std::move(r).take_error());
  return {};
}

template <class M>
std::expected<M, DecodeError> decode(std::span<const std::uint8_t> bytes) {
  M message;
  Reader r(bytes);
  if (!message.merge_from(r, r.end(), kRecursionLimit)) return std::unexpected(std::move(r).take_error());
  return message;
}

// ---------------------------------------------------------------------------------------------
// Equality of float members: equal values (so -0.0 == 0.0), or the same bits (so a NaN equals
// itself). This keeps == an equivalence, and decode(encode(m)) == m for every m.

constexpr bool float_equal(float a, float b) noexcept {
  return a == b || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

inline bool float_vector_equal(const std::vector<float>& a, const std::vector<float>& b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!float_equal(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace vexa::wire
