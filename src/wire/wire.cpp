// The out-of-line wire primitives: error texts, UTF-8 validation, slow varints, skipping.
#include "wire/wire.hpp"

#include "wire/text.hpp"

#include <algorithm>
#include <charconv>

namespace vexa::wire {

std::string_view wire_type_name(WireType type) noexcept {
  switch (type) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  // Reached only by a number outside the six enumerators, which a cast can produce.
  return "?";
}

// ---------------------------------------------------------------------------------------------
// DecodeError

namespace {

// Texts that end in ": " are completed by the constructors with a number or wire types; the others
// are whole. The views point at literals, so they stay valid.
std::string_view fixed_text(DecodeError::Code code) noexcept {
  using Code = DecodeError::Code;
  switch (code) {
    case Code::kInvalidVarint: return "invalid varint";
    case Code::kInvalidKeyValue: return "invalid key value: ";
    case Code::kInvalidWireTypeValue: return "invalid wire type value: ";
    case Code::kInvalidTagValue: return "invalid tag value: 0";
    case Code::kInvalidWireType: return "invalid wire type: ";
    case Code::kBufferUnderflow: return "buffer underflow";
    case Code::kDelimitedLengthExceeded: return "delimited length exceeded";
    case Code::kRecursionLimitReached: return "recursion limit reached";
    case Code::kUnexpectedEndGroupTag: return "unexpected end group tag";
    case Code::kInvalidUtf8: return "invalid string value: data is not UTF-8 encoded";
  }
  return "?";
}

}  // namespace

DecodeError::DecodeError(Code code) noexcept : code_(code) { set_text(fixed_text(code)); }

// The largest 64-bit number has 20 digits and fits the buffer, which only has to live until
// set_text copies it. A wire type of 6 gives "invalid wire type value: 6".
DecodeError::DecodeError(Code code, std::uint64_t number) noexcept : code_(code) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, number);
  set_text(fixed_text(code), std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

// The order of the arguments shows in the text: (Varint, LengthDelimited) gives "invalid wire
// type: Varint (expected LengthDelimited)".
DecodeError::DecodeError(WireType found, WireType expected) noexcept : code_(Code::kInvalidWireType) {
  set_text(fixed_text(code_), wire_type_name(found), " (expected ", wire_type_name(expected), ")");
}

void DecodeError::set_text(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                           std::string_view e) noexcept {
  std::size_t n = 0;
  for (const std::string_view part : {a, b, c, d, e}) {
    // Text beyond the capacity is cut off. n never passes the capacity, so the subtraction cannot
    // wrap around.
    const std::size_t take = std::min(part.size(), kTextCapacity - n);
    if (take == 0) continue;  // an empty part may have no data pointer
    std::memcpy(text_ + n, part.data(), take);
    n += take;
  }
  // The capacity of 72 fits in the one-byte length. description() goes by this length, not by a
  // terminator.
  length_ = static_cast<std::uint8_t>(n);
}

void DecodeError::append_debug_text(std::string& out) const {
  // Through the one debug writer of all messages, so the strings follow the same escapes.
  DebugWriter w(out);
  w.begin_message("DecodeError");
  w.field("description");
  w.string(description());
  w.field("stack");
  w.begin_list();
  for (const FieldRef& ref : stack_) {
    w.element();
    w.pair(ref.message, ref.field);
  }
  w.end_list();
  w.end_message();
}

std::string DecodeError::debug_text() const {
  std::string out;
  append_debug_text(out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// UTF-8 (Unicode Table 3-7, well-formed byte sequences)

bool is_valid_utf8(const std::uint8_t* data, std::size_t size) noexcept {
  std::size_t i = 0;
  while (i < size) {
    // Eight ASCII bytes at a time.
    if (size - i >= 8) {
      std::uint64_t chunk;
      // Copied out because the bytes may lie at any alignment. The mask is the same in every byte,
      // so byte order does not matter; a chunk with a non-ASCII byte is handled one character at a
      // time below.
      std::memcpy(&chunk, data + i, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t b = data[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    // Narrowing these bounds for four lead bytes rejects bad sequences without building the code
    // point: E0 80 80 fails on 80 < A0, ED A0 80 on A0 > 9F, and F4 90 80 80 on 90 > 8F.
    std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
      if (b == 0xF0) lo = 0x90;  // no overlong forms
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      // A continuation byte without a lead, or C0, C1 and F5 to FF, which start no well-formed
      // sequence.
      return false;
    }
    // Guarantees that the whole sequence lies inside the data before its later bytes are read.
    if (size - i < n) return false;
    if (data[i + 1] < lo || data[i + 1] > hi) return false;
    // Only the second byte has special bounds; the third and fourth need just the continuation
    // pattern.
    for (std::size_t k = 2; k < n; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  // Empty input arrives here directly and is valid.
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reader

bool Reader::read_varint_slow(std::uint64_t& out) noexcept {
  std::uint64_t value = 0;
  // A 64-bit value takes at most ten bytes, and none past the payload is read. With nothing left
  // the loop does not run, so the failure is an invalid varint, not an underflow.
  const std::size_t count = std::min<std::size_t>(10, remaining());
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = pos_[i];
    // The lowest seven bits come first: AC 02 gives 0x2C + (2 << 7) = 300.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      // The tenth byte may carry only the 64th bit.
      if (i == 9 && byte > 1) break;
      // The cursor and the result change only on success; a failed read leaves both as they were.
      pos_ += i + 1;
      out = value;
      return true;
    }
  }
  return fail(DecodeError::Code::kInvalidVarint);
}

bool Reader::advance(std::uint64_t count) noexcept {
  // Compared before the pointer moves, so a huge length read from the payload is never added to
  // it.
  if (count > remaining()) return fail(DecodeError::Code::kBufferUnderflow);
  pos_ += count;
  return true;
}

// `field` matters only for a group, whose end key must carry the same number. The budget is
// checked for every type, so at zero even a plain varint is refused.
bool Reader::skip_field(WireType type, std::uint32_t field, int budget) noexcept {
  if (budget <= 0) return fail(DecodeError::Code::kRecursionLimitReached);
  switch (type) {
    case WireType::Varint: {
      std::uint64_t ignored;
      return read_varint(ignored);
    }
    case WireType::SixtyFourBit: return advance(8);
    case WireType::ThirtyTwoBit: return advance(4);
    case WireType::LengthDelimited: {
      std::uint64_t length;
      return read_varint(length) && advance(length);
    }
    case WireType::StartGroup:
      // A group has no length, so its fields are skipped one by one until its end key. Group 3
      // starts with the key 0x1B and ends with 0x1C.
      for (;;) {
        std::uint32_t inner_field;
        WireType inner_type;
        if (!read_key(inner_field, inner_type)) return false;
        if (inner_type == WireType::EndGroup) {
          // Nested groups consume their own end keys in the recursive call, so an end key seen
          // here must close this group.
          return inner_field == field || fail(DecodeError::Code::kUnexpectedEndGroupTag);
        }
        // Each level of groups costs one unit, which bounds the recursion: a group skipped at
        // budget 1 can only be empty.
        if (!skip_field(inner_type, inner_field, budget - 1)) return false;
      }
    case WireType::EndGroup: return fail(DecodeError::Code::kUnexpectedEndGroupTag);
  }
  return fail(DecodeError::Code::kUnexpectedEndGroupTag);  // not reached: read_key checks the type
}

// ---------------------------------------------------------------------------------------------
// String and bytes merges

bool merge_string(Reader& r, WireType type, std::string& value) {
  if (!r.expect(type, WireType::LengthDelimited)) return false;
  const std::uint8_t* data;
  std::size_t size;
  if (!r.read_delimited(data, size)) return false;
  if (!is_valid_utf8(data, size)) {
    // Invalid text empties the value, while a wrong wire type or a bad length leaves the old one
    // in place. The cursor is already past the content.
    value.clear();
    return r.fail(DecodeError::Code::kInvalidUtf8);
  }
  // Replaces the old content, so the last occurrence of a field wins.
  value.assign(reinterpret_cast<const char*>(data), size);
  return true;
}

bool merge_bytes(Reader& r, WireType type, std::vector<std::uint8_t>& value) {
  if (!r.expect(type, WireType::LengthDelimited)) return false;
  const std::uint8_t* data;
  std::size_t size;
  if (!r.read_delimited(data, size)) return false;
  // Replaces rather than appends, and takes any bytes without a UTF-8 check.
  value.assign(data, data + size);
  return true;
}

bool merge_repeated_string(Reader& r, WireType type, std::vector<std::string>& values) {
  // Checked here as well as in merge_string, so that a wrong wire type adds no element to the
  // list.
  if (!r.expect(type, WireType::LengthDelimited)) return false;
  // The new element is filled in place; if its length or text is invalid, it stays at the end of
  // the list, empty.
  return merge_string(r, type, values.emplace_back());
}

bool merge_repeated_bytes(Reader& r, WireType type, std::vector<std::vector<std::uint8_t>>& values) {
  if (!r.expect(type, WireType::LengthDelimited)) return false;
  // As with strings, a bad length leaves the new element in the list, empty.
  return merge_bytes(r, type, values.emplace_back());
}

}  // namespace vexa::wire
