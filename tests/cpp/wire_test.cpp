// Tests of the hand-written wire primitives (src/wire/wire.hpp): varints, keys, skipping,
// UTF-8, the decode error and its debug text.
#include "wire/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "test_hex.hpp"

namespace vexa::wire {
namespace {

using vexa::test::hex;

// --- varints --------------------------------------------------------------------------------

struct VarintCase {
  // The cast of -1 in the last row gives 2^64 - 1, the value of the row above it, so a negative
  // number passed as 64 bits takes all ten bytes.
  std::uint64_t value;
  // The shortest encoding of `value`, as hex text: its byte count is also the size that
  // varint_size has to report.
  const char* bytes;
};

// The rows sit on both sides of the points where one more group of seven bits is needed: 127 takes
// one byte and 128 two, 16383 two and 16384 three. Groups go out lowest first, with the top bit
// set while more follow: 300 is 2 * 128 + 44, so 44 (2C) becomes AC and then comes 02.
const VarintCase kVarints[] = {
    {0, "00"},
    {1, "01"},
    {127, "7F"},
    {128, "80 01"},
    {300, "AC 02"},
    {16383, "FF 7F"},
    {16384, "80 80 01"},
    {0xFFFFFFFFull, "FF FF FF FF 0F"},
    {0x7FFFFFFFFFFFFFFFull, "FF FF FF FF FF FF FF FF 7F"},
    {0xFFFFFFFFFFFFFFFFull, "FF FF FF FF FF FF FF FF FF 01"},
    {static_cast<std::uint64_t>(-1ll), "FF FF FF FF FF FF FF FF FF 01"},
};

TEST(GeneratedWire, VarintSizeWriteAndRead) {
  for (const auto& c : kVarints) {
    const auto expected = hex(c.bytes);
    EXPECT_EQ(varint_size(c.value), expected.size()) << c.bytes;
    // Ten bytes hold the longest varint: 64 bits in groups of seven fill nine bytes and leave one
    // bit for a tenth.
    std::uint8_t buf[10];
    // write_varint returns the position after its last byte, which serves as the end of the range.
    // Both arguments are evaluated before the vector copies anything, so the bytes are in `buf` by
    // then.
    EXPECT_EQ(std::vector<std::uint8_t>(buf, write_varint(buf, c.value)), expected) << c.bytes;
    Reader r(expected);
    std::uint64_t v = 0;
    ASSERT_TRUE(r.read_varint(v)) << c.bytes;
    EXPECT_EQ(v, c.value);
    // A right value is not enough: the reader must also stand just past the varint, or whatever is
    // read next would start at the wrong byte.
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(GeneratedWire, VarintSizeAtEveryBitPosition) {
  for (int bit = 0; bit < 64; ++bit) {
    const std::uint64_t v = std::uint64_t{1} << bit;
    // Bit 6 still fits the first byte (6 / 7 + 1 = 1), bit 7 opens the second, and bit 63 gives 63
    // / 7 + 1 = 10.
    EXPECT_EQ(varint_size(v), static_cast<std::size_t>(bit / 7 + 1)) << bit;
  }
}

TEST(GeneratedWire, NonCanonicalVarintsAreAccepted) {
  // Zero spelled in four bytes: three groups of zero bits that each announce another, then the
  // closing 00. The reader must not insist on the shortest form.
  const auto bytes = hex("80 80 80 00");
  Reader r(bytes);
  // Starts at 1, so a read that reports success without storing its result fails the comparison
  // below.
  std::uint64_t v = 1;
  ASSERT_TRUE(r.read_varint(v));
  EXPECT_EQ(v, 0u);
}

struct BadVarintCase {
  const char* name;
  const char* bytes;
};

// Input that ends early and input that is too long are reported alike. Nine bytes carry 63 bits,
// so a tenth may add only the lowest bit: 01 is the largest it can be, while 02 would stand for
// bit 64.
const BadVarintCase kBadVarints[] = {
    {"empty", ""},
    {"truncated", "80"},
    {"truncated long", "FF FF FF"},
    {"eleven bytes", "FF FF FF FF FF FF FF FF FF FF 01"},
    {"tenth byte above 1", "FF FF FF FF FF FF FF FF FF 02"},
    {"tenth byte 7F", "80 80 80 80 80 80 80 80 80 7F"},
    {"ten continuation bytes", "80 80 80 80 80 80 80 80 80 80"},
};

TEST(GeneratedWire, InvalidVarints) {
  for (const auto& c : kBadVarints) {
    const auto bytes = hex(c.bytes);
    Reader r(bytes);
    std::uint64_t v;
    EXPECT_FALSE(r.read_varint(v)) << c.name;
    // A failed read returns only false; the reason stays in the reader until take_error, which is
    // called on an rvalue, so the reader is finished with afterwards.
    const DecodeError e = std::move(r).take_error();
    EXPECT_EQ(e.description(), "invalid varint") << c.name;
    // Reading a bare varint names no message or field, so no path has been pushed yet.
    EXPECT_TRUE(e.stack().empty());
  }
}

// --- keys -----------------------------------------------------------------------------------

TEST(GeneratedWire, KeysOfLargeFieldNumbers) {
  // Field 126 as Varint is F0 07, field 127 as Varint is F8 07.
  std::uint8_t buf[5];
  // A key is the field number shifted left by three, with the wire type in the low bits. 126 * 8 +
  // 0 = 1008 = 7 * 128 + 112, so the bytes are 70 with its top bit set (F0), then 07.
  EXPECT_EQ(std::vector<std::uint8_t>(buf, write_key(buf, 126, WireType::Varint)), hex("F0 07"));
  EXPECT_EQ(std::vector<std::uint8_t>(buf, write_key(buf, 127, WireType::Varint)), hex("F8 07"));
  // The three type bits leave four bits of a one-byte key for the number, hence the step from 15
  // to 16. Two bytes leave eleven bits, hence 2047 to 2048. 536870911 is 2^29 - 1, whose key fills
  // 32 bits and so takes five bytes.
  EXPECT_EQ(key_size(15), 1u);
  EXPECT_EQ(key_size(16), 2u);
  EXPECT_EQ(key_size(2047), 2u);
  EXPECT_EQ(key_size(2048), 3u);
  EXPECT_EQ(key_size(536870911), 5u);
}

struct KeyCase {
  const char* bytes;
  std::uint32_t field;
  WireType type;
};

// Covers the six wire types and the largest field number. 0A is 1 * 8 + 2, field 1 with type 2. FA
// FF FF FF 0F decodes to 0xFFFFFFFA: its low three bits are 2, and the rest is 536870911.
TEST(GeneratedWire, ReadKey) {
  // clang-format off
  const KeyCase cases[] = {
      {"08", 1, WireType::Varint},         {"0A", 1, WireType::LengthDelimited},
      {"F0 07", 126, WireType::Varint},    {"F8 07", 127, WireType::Varint},
      {"0D", 1, WireType::ThirtyTwoBit},   {"09", 1, WireType::SixtyFourBit},
      {"0B", 1, WireType::StartGroup},     {"0C", 1, WireType::EndGroup},
      {"FA FF FF FF 0F", 536870911, WireType::LengthDelimited},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    Reader r(bytes);
    std::uint32_t field;
    WireType type;
    // `field` and `type` start unset, so the test has to stop here on failure rather than compare
    // them.
    ASSERT_TRUE(r.read_key(field, type)) << c.bytes;
    EXPECT_EQ(field, c.field) << c.bytes;
    EXPECT_EQ(type, c.type) << c.bytes;
  }
}

struct KeyErrorCase {
  const char* bytes;
  const char* description;
};

// Some rows are wrong in two ways and so fix the order of the checks: the varint itself, then the
// 32-bit range, then the wire type, then the field number. 07 has field 0 and type 7 and reports
// the type; 2^64 - 1 also ends in type 7 but reports the key value. 80 80 80 80 10 is 2^32, the
// first value out of range.
TEST(GeneratedWire, KeyErrors) {
  // clang-format off
  const KeyErrorCase cases[] = {
      {"00", "invalid tag value: 0"},
      {"02", "invalid tag value: 0"},
      {"0F", "invalid wire type value: 7"},
      {"0E", "invalid wire type value: 6"},
      {"07", "invalid wire type value: 7"},
      {"80 80 80 80 10", "invalid key value: 4294967296"},
      {"FF FF FF FF FF FF FF FF FF 01", "invalid key value: 18446744073709551615"},
      {"FF FF FF FF 0F", "invalid wire type value: 7"},
      {"80", "invalid varint"},
      {"", "invalid varint"},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    Reader r(bytes);
    std::uint32_t field;
    WireType type;
    EXPECT_FALSE(r.read_key(field, type)) << c.bytes;
    EXPECT_EQ(std::move(r).take_error().description(), c.description) << c.bytes;
  }
}

// --- skipping -------------------------------------------------------------------------------

struct SkipCase {
  // Labels the failure messages, since the bytes alone do not say which rule a row tries.
  const char* name;
  const char* bytes;  // a whole unknown field, key included, followed by "AA" that must remain
  const char* error;  // nullptr when the skip succeeds
};

// In the "group" row, 0B opens field 1, 08 01 is a varint, 12 01 00 is field 2 with one byte of
// content, and 0C closes field 1. 14 closes field 2, so it cannot end a group opened by 0B. An
// unterminated group fails as an invalid varint because the skip looks for another key where the
// input has ended.
const SkipCase kSkips[] = {
    {"varint", "08 96 01 AA", nullptr},
    {"ten-byte varint", "08 FF FF FF FF FF FF FF FF FF 01 AA", nullptr},
    {"sixty-four bit", "09 01 02 03 04 05 06 07 08 AA", nullptr},
    {"thirty-two bit", "0D 01 02 03 04 AA", nullptr},
    {"length-delimited", "0A 03 01 02 03 AA", nullptr},
    {"empty length-delimited", "0A 00 AA", nullptr},
    {"group", "0B 08 01 12 01 00 0C AA", nullptr},
    {"nested groups", "0B 13 14 0C AA", nullptr},
    {"group with other end", "0B 14 AA", "unexpected end group tag"},
    {"lone end group", "0C AA", "unexpected end group tag"},
    {"unterminated group", "0B 08 01", "invalid varint"},
    {"group with bad inner key", "0B 00 0C", "invalid tag value: 0"},
    {"truncated varint", "08 80", "invalid varint"},
    {"truncated sixty-four bit", "09 01 02 03", "buffer underflow"},
    {"truncated thirty-two bit", "0D 01 02 03", "buffer underflow"},
    {"length past the end", "0A 05 01 02", "buffer underflow"},
    {"huge length", "0A FF FF FF FF FF FF FF FF FF 01", "buffer underflow"},
    {"bad length varint", "0A 80", "invalid varint"},
};

// The test reads the key itself and hands its parts to skip_field, which therefore starts on the
// field's content. For a group it needs the field number too, to recognise the matching end.
TEST(GeneratedWire, SkipField) {
  for (const auto& c : kSkips) {
    const auto bytes = hex(c.bytes);
    Reader r(bytes);
    std::uint32_t field;
    WireType type;
    // The first key is well formed in the failing rows as well, so an error found later comes from
    // the skip.
    ASSERT_TRUE(r.read_key(field, type)) << c.name;
    const bool ok = r.skip_field(type, field, kRecursionLimit);
    if (c.error == nullptr) {
      ASSERT_TRUE(ok) << c.name;
      // Must stop the test on failure: the next line reads through pos(), which is valid only
      // while a byte remains.
      ASSERT_EQ(r.remaining(), 1u) << c.name;
      EXPECT_EQ(*r.pos(), 0xAA) << c.name;
    } else {
      ASSERT_FALSE(ok) << c.name;
      // The huge length, 2^64 - 1, has to come out as an ordinary underflow; a bounds check that
      // added it to the position could wrap round and let it pass.
      EXPECT_EQ(std::move(r).take_error().description(), c.error) << c.name;
    }
  }
}

// Builds `depth` groups one inside the other: depth 2 gives 0B 0B 0C 0C. They share field number
// 1, so the closing keys match at each level.
std::vector<std::uint8_t> nested_groups(int depth) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(depth), 0x0B);  // field 1, StartGroup
  bytes.insert(bytes.end(), static_cast<std::size_t>(depth), 0x0C);        // field 1, EndGroup
  return bytes;
}

TEST(GeneratedWire, SkipBudget) {
  // The budget bounds nested groups: a skip at budget b takes b groups, not b + 1.
  for (int depth : {1, 2, 50, 99, 100}) {
    const auto bytes = nested_groups(depth);
    Reader r(bytes);
    std::uint32_t field;
    WireType type;
    ASSERT_TRUE(r.read_key(field, type));
    // The outermost group counts against the budget although the test has already read its key, so
    // depth 100 uses up a budget of 100 exactly.
    EXPECT_TRUE(r.skip_field(type, field, 100)) << depth;
    EXPECT_EQ(r.remaining(), 0u);
  }
  // One group more than the budget, and otherwise well formed, so the depth is the only reason to
  // fail.
  const auto bytes = nested_groups(101);
  Reader r(bytes);
  std::uint32_t field;
  WireType type;
  ASSERT_TRUE(r.read_key(field, type));
  EXPECT_FALSE(r.skip_field(type, field, 100));
  EXPECT_EQ(std::move(r).take_error().description(), "recursion limit reached");

  // A skip started with budget 0 fails whatever the wire type.
  const auto varint = hex("08 01");
  // A new reader, because `r` has failed and given up its error; only the `field` and `type`
  // variables are used again.
  Reader r0(varint);
  ASSERT_TRUE(r0.read_key(field, type));
  EXPECT_FALSE(r0.skip_field(type, field, 0));
  EXPECT_EQ(std::move(r0).take_error().description(), "recursion limit reached");
}

// --- UTF-8 ----------------------------------------------------------------------------------

struct Utf8Case {
  const char* bytes;
  bool valid;
};

// Many rows lie right at a limit. E0 9F BF would decode to U+07FF, which fits two bytes, and F0 8F
// BF BF to U+FFFF, which fits three, so both are overlong. F4 90 80 80 would be U+110000, one past
// the last code point. ED 9F BF and EE 80 80 are the neighbours of the surrogate range.
TEST(GeneratedWire, Utf8Validation) {
  // clang-format off
  const Utf8Case cases[] = {
      {"", true},
      {"41 42 43 44 45 46 47 48 49 4A", true},   // ASCII, longer than one 8-byte chunk
      {"00", true},                               // NUL is a character
      {"C3 A9", true},                            // é
      {"E2 82 AC", true},                         // €
      {"F0 9F 98 80", true},                      // U+1F600
      {"F4 8F BF BF", true},                      // U+10FFFF
      {"EF BF BF", true},                         // U+FFFF
      {"ED 9F BF", true},                         // U+D7FF
      {"EE 80 80", true},                         // U+E000
      {"FF FE", false},
      {"80", false},                              // lone continuation
      {"C0 80", false},                           // overlong NUL
      {"C1 BF", false},                           // overlong
      {"E0 80 80", false},                        // overlong
      {"E0 9F BF", false},                        // overlong
      {"ED A0 80", false},                        // surrogate U+D800
      {"ED BF BF", false},                        // surrogate U+DFFF
      {"F0 80 80 80", false},                     // overlong
      {"F0 8F BF BF", false},                     // overlong
      {"F4 90 80 80", false},                     // above U+10FFFF
      {"F5 80 80 80", false},
      {"C3", false},                              // truncated
      {"E2 82", false},                           // truncated
      {"F0 9F 98", false},                        // truncated
      {"C3 41", false},                           // bad continuation
      {"E2 41 AC", false},
      {"F0 9F 41 80", false},
      {"41 41 41 41 41 41 41 41 C3", false},      // after a whole ASCII chunk
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    // The length is passed apart from the data, so a 00 byte does not end the text. For the empty
    // row the size is 0 and data() may be null, so nothing may be read through it.
    EXPECT_EQ(is_valid_utf8(bytes.data(), bytes.size()), c.valid) << c.bytes;
  }
}

// --- DecodeError ----------------------------------------------------------------------------

TEST(GeneratedWire, DecodeErrorDescriptions) {
  using Code = DecodeError::Code;
  // For these codes the text is fixed by the code alone; the key value and wire type errors
  // further down carry the offending number as a second argument.
  EXPECT_EQ(DecodeError(Code::kInvalidVarint).description(), "invalid varint");
  EXPECT_EQ(DecodeError(Code::kInvalidTagValue).description(), "invalid tag value: 0");
  EXPECT_EQ(DecodeError(Code::kBufferUnderflow).description(), "buffer underflow");
  EXPECT_EQ(DecodeError(Code::kDelimitedLengthExceeded).description(), "delimited length exceeded");
  EXPECT_EQ(DecodeError(Code::kRecursionLimitReached).description(), "recursion limit reached");
  EXPECT_EQ(DecodeError(Code::kUnexpectedEndGroupTag).description(), "unexpected end group tag");
  EXPECT_EQ(DecodeError(Code::kInvalidUtf8).description(), "invalid string value: data is not UTF-8 encoded");
  // The number is 2^32, so the error must keep it in more than 32 bits or the text would say 0.
  EXPECT_EQ(DecodeError(Code::kInvalidKeyValue, 4294967296u).description(), "invalid key value: 4294967296");
  EXPECT_EQ(DecodeError(Code::kInvalidWireTypeValue, 6).description(), "invalid wire type value: 6");
  // The longest text fits.
  EXPECT_EQ(DecodeError(WireType::LengthDelimited, WireType::LengthDelimited).description(),
            "invalid wire type: LengthDelimited (expected LengthDelimited)");
  // `all` and `names` are read by the same index, so they must keep the same order and length, and
  // the loops' bound of 6 must follow if a type is added.
  const WireType all[] = {WireType::Varint,     WireType::SixtyFourBit, WireType::LengthDelimited,
                          WireType::StartGroup, WireType::EndGroup,     WireType::ThirtyTwoBit};
  const char* names[] = {"Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit"};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(wire_type_name(all[i]), names[i]);
    for (int j = 0; j < 6; ++j) {
      // The first argument is the type that was met and the second the one expected. Going through
      // all 36 pairs shows a swap of the two, which equal types would hide.
      EXPECT_EQ(DecodeError(all[i], all[j]).description(),
                std::string("invalid wire type: ") + names[i] + " (expected " + names[j] + ")");
    }
  }
}

TEST(GeneratedWire, DecodeErrorDebugText) {
  DecodeError e(DecodeError::Code::kInvalidVarint);
  // With nothing pushed the stack still prints, as an empty list.
  EXPECT_EQ(e.debug_text(), R"x(DecodeError { description: "invalid varint", stack: [] })x");
  // A varint cut off inside `hr` of an AlgoData in a sensor message.
  e.push("AlgoData", "hr");
  // Pairs are pushed from the innermost message outwards, the order in which an error would leave
  // nested decoders, and they print in that same order.
  e.push("PpgReport", "algo");
  e.push("PpgData", "report");
  e.push("SensorApp", "ppg_data");
  EXPECT_EQ(e.debug_text(), R"x(DecodeError { description: "invalid varint", stack: [("AlgoData", "hr"), )x"
                            R"x(("PpgReport", "algo"), ("PpgData", "report"), ("SensorApp", "ppg_data")] })x");
  DecodeError w(WireType::LengthDelimited, WireType::Varint);
  w.push("MtrOtaResp", "cmd_code");
  w.push("UMtrToApp", "ota_resp");
  std::string out = "prefix ";
  // Adds to the end of the string and leaves what it holds, which is why the expected text keeps
  // "prefix ".
  w.append_debug_text(out);
  // The text has a closing parenthesis followed by a quote after Varint, which would end a raw
  // string without a delimiter; the x keeps the literal open.
  EXPECT_EQ(out, R"x(prefix DecodeError { description: "invalid wire type: LengthDelimited (expected Varint)", )x"
                 R"x(stack: [("MtrOtaResp", "cmd_code"), ("UMtrToApp", "ota_resp")] })x");
  DecodeError t(DecodeError::Code::kInvalidTagValue);
  // The name is printed as it was given, with the # neither escaped nor removed.
  t.push("SetPidCmd", "r#type");
  EXPECT_EQ(t.debug_text(),
            R"x(DecodeError { description: "invalid tag value: 0", stack: [("SetPidCmd", "r#type")] })x");
}

TEST(GeneratedWire, DecodeErrorEquality) {
  DecodeError a(DecodeError::Code::kBufferUnderflow), b(DecodeError::Code::kBufferUnderflow);
  EXPECT_EQ(a, b);
  // The path is part of equality: the same code with different stacks compares unequal until `b`
  // gets the same pair.
  a.push("M", "f");
  EXPECT_NE(a, b);
  b.push("M", "f");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, DecodeError(DecodeError::Code::kInvalidVarint));
  DecodeError copy = a;
  EXPECT_EQ(copy, a);
  EXPECT_EQ(copy.description(), "buffer underflow");
}

// --- kinds ----------------------------------------------------------------------------------

TEST(GeneratedWire, ScalarFieldSizes) {
  // A field equal to its default is left out of the message, so it measures 0; the value 1 costs
  // one byte of key and one of content.
  EXPECT_EQ(len_scalar<Uint32>(1, 0), 0u);
  EXPECT_EQ(len_scalar<Uint32>(1, 1), 2u);
  // A negative Int32 is widened to 64 bits with its sign, so -1 takes ten bytes, plus one for the
  // key.
  EXPECT_EQ(len_scalar<Int32>(1, -1), 11u);
  EXPECT_EQ(len_scalar<Uint64>(1, ~0ull), 11u);
  EXPECT_EQ(len_scalar<Bool>(1, true), 2u);
  EXPECT_EQ(len_scalar<Float>(1, 0.0f), 0u);
  // Negative zero compares equal to zero and is left out too, while NaN equals nothing and is
  // written: one byte of key and four of content.
  EXPECT_EQ(len_scalar<Float>(1, -0.0f), 0u);
  EXPECT_EQ(len_scalar<Float>(1, std::numeric_limits<float>::quiet_NaN()), 5u);
  // The `_always` forms count the field even at its default: here 1 + 4 bytes, and for an empty
  // delimited field a key and a zero length.
  EXPECT_EQ(len_scalar_always<Float>(1, -0.0f), 5u);
  EXPECT_EQ(len_delimited(1, 0), 0u);
  EXPECT_EQ(len_delimited_always(1, 0), 2u);
  // Field 16 needs a two-byte key, and a length of 128 needs two bytes as well.
  EXPECT_EQ(len_delimited(16, 128), 2u + 2u + 128u);
}

// --- packed runs ------------------------------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

void append_varint(Bytes& out, std::uint64_t value) {
  std::uint8_t buffer[10];
  out.insert(out.end(), buffer, write_varint(buffer, value));
}

// A long packed run goes through the bulk steps; the element-wise reads of append_each are what
// it must equal: the same elements appended to what the list held, the same failure, the same
// place in the input. The input starts `offset` bytes into an allocation (which malloc aligns),
// since a run lies at any offset in a payload.
template <class K>
void expect_bulk_equals_each(const std::string& name, const Bytes& run_and_rest, std::size_t offset = 0) {
  using T = typename K::type;
  // Two elements already in the list, so a merge that replaces or overwrites instead of appending
  // is caught.
  const std::vector<T> held{T{}, T{}};
  Bytes placed(offset, 0xEE);
  placed.insert(placed.end(), run_and_rest.begin(), run_and_rest.end());
  // A view into `placed`, which both readers go on using, so `placed` must not change or go away
  // from here on.
  const std::span<const std::uint8_t> input = std::span<const std::uint8_t>(placed).subspan(offset);
  Reader bulk(input), each(input);
  std::vector<T> bulk_values = held, each_values = held;
  // merge_repeated reads the run's length itself; on the other side read_limit does that, and
  // append_each then works up to the limit.
  const bool bulk_ok = merge_repeated<K>(bulk, WireType::LengthDelimited, bulk_values);
  const std::uint8_t* limit;
  // The && matters: `limit` is unset if the length could not be read, and append_each must not see
  // it then.
  const bool each_ok = each.read_limit(limit) && packed::append_each<K>(each, limit, each_values);
  ASSERT_EQ(bulk_ok, each_ok) << name;
  // Compared after a failure as well: the elements read before the bad one must be the same on
  // both sides.
  EXPECT_TRUE(bulk_values == each_values) << name;
  EXPECT_EQ(bulk.pos(), each.pos()) << name;
  if (!bulk_ok) {
    EXPECT_EQ(std::move(bulk).take_error(), std::move(each).take_error()) << name;
  }
}

// The run's length, its content and what follows it in the input.
Bytes run(std::string_view content, std::size_t length, std::string_view rest = "") {
  Bytes out;
  // Writes the length it is told, not the size of `content`, so a caller can describe a run that
  // ends inside its last value.
  append_varint(out, length);
  const Bytes c = hex(content), r = hex(rest);
  out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

// Has no enumerators, but its fixed underlying type makes any 32-bit value valid, so the varint
// rows can be read as enums too.
enum class Shade : std::int32_t {};

struct BulkCase {
  const char* name;
  std::string content;
  int length_change;  // the run's length against its content's
  const char* rest;
};

TEST(GeneratedWire, PackedVarintRunsInBulkEqualElementWiseReads) {
  // Twenty one-byte values make two whole eights and four over, so the faulty varints placed after
  // them are met once the bulk steps are under way.
  const std::string ones = "01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 ";
  const std::string mixed =
      "01 AC 02 80 80 04 80 80 80 80 01 FF FF FF FF 0F 80 80 80 80 80 01 "
      "FF FF FF FF FF FF FF FF FF 01 7F 80 01 ";
  // Where a varint runs past the run, the bytes that follow would complete it, so only respect for
  // the run's limit makes it fail. In the last row the run ends after AC, and its 02 is still in
  // the input.
  const BulkCase cases[] = {
      {"one-byte values, eight at a time", ones + ones, 0, ""},
      {"values of one to ten bytes", mixed + mixed, 0, ""},
      {"an eleven-byte varint inside", ones + "80 80 80 80 80 80 80 80 80 80 01 " + ones, 0, ""},
      {"a tenth byte above 1 inside", ones + "FF FF FF FF FF FF FF FF FF 02 " + ones, 0, ""},
      {"a varint that runs past the run", ones + mixed + "80", 0, "80 01 00"},
      {"a varint that runs past the input", ones + mixed + "80", 0, ""},
      {"a run cut one byte short of its last value", mixed + ones + "AC 02", -1, ""},
  };
  for (const auto& c : cases) {
    // Decoded here only to count the bytes, since the text uses several characters for each.
    const Bytes content = hex(c.content);
    const Bytes input =
        run(c.content, static_cast<std::size_t>(static_cast<int>(content.size()) + c.length_change), c.rest);
    expect_bulk_equals_each<Uint32>(c.name, input);
    expect_bulk_equals_each<Int32>(c.name, input);
    expect_bulk_equals_each<Uint64>(c.name, input);
    expect_bulk_equals_each<Enum<Shade>>(c.name, input);
  }
}

TEST(GeneratedWire, PackedFloatRunsInBulkEqualElementWiseReads) {
  // Distinct values, so an element copied to the wrong place shows; lengths around the widths of
  // the bulk copy's vector steps (4, 8 and 16 floats), around the length from which a run is
  // copied in one piece (64), and well past them; the run's first float at each offset from a
  // 4-byte boundary (UBSan catches a read through a misaligned float pointer).
  for (int count : {1, 9, 15, 16, 17, 33, 63, 64, 65, 1001}) {
    std::string floats;
    for (int i = 0; i < count; ++i) {
      char word[16];
      // Lowest byte first, so i = 300 gives 2C 01 80 3F, or 0x3F80012C, slightly above 1.0. None
      // of these values is NaN, so comparing the lists with == is sound.
      std::snprintf(word, sizeof word, "%02X %02X 80 3F ", i & 0xFF, (i >> 8) & 0x7F);
      floats += word;
    }
    for (int extra = 0; extra < 4; ++extra) {
      // Three characters of text make one byte, so `extra` adds 0 to 3 bytes and leaves a run that
      // is not a whole number of floats: 9 floats and 2 bytes make 38.
      const std::string content = floats + std::string("AA BB CC ").substr(0, 3 * static_cast<std::size_t>(extra));
      const std::string name =
          std::to_string(count) + " floats, " + std::to_string(extra) + " bytes past the last whole one";
      for (std::size_t offset = 0; offset < 4; ++offset) {
        const std::string at = ", at offset " + std::to_string(offset);
        expect_bulk_equals_each<Float>(name + ", input ends" + at, run(content, hex(content).size()), offset);
        // With more input after the run, a read past its end finds real bytes and could form
        // another float from them, where the case above would run out of input.
        expect_bulk_equals_each<Float>(name + ", input goes on" + at, run(content, hex(content).size(), "01 02 03 04"),
                                       offset);
      }
    }
  }
}

// write_packed writes the key, the content's length and each value as K::write writes it alone.
template <class K, class List>
void expect_packed_write(const List& list, std::size_t name) {
  Bytes elements;
  // Zeros are written as well: inside a packed run each element counts, unlike a single field at
  // its default.
  for (auto v : list) {
    std::uint8_t one[10];
    elements.insert(elements.end(), one, K::write(one, v));
  }
  Bytes expected;  // nothing for an empty list
  if (!list.empty()) {
    // Field 5 as LengthDelimited is 5 * 8 + 2 = 42, so the key is the single byte 2A.
    append_varint(expected, make_key(5, WireType::LengthDelimited));
    append_varint(expected, elements.size());
    expected.insert(expected.end(), elements.begin(), elements.end());
  }
  // Sized by len_packed alone, so the size and the write must agree: the returned end has to be
  // the end of `out`, and an empty list must leave it empty.
  Bytes out(len_packed<K>(5, list));
  EXPECT_EQ(write_packed<K>(out.data(), 5, list), out.data() + out.size()) << name;
  EXPECT_EQ(out, expected) << name;
}

TEST(GeneratedWire, PackedRunsWriteWhatElementWiseWritesDo) {
  // Every varint length, and runs long enough for the eight-value steps and their tails.
  const std::int64_t values[] = {0,       1,         127,       128,        16383, 16384, 2097151,
                                 2097152, 268435455, 268435456, 0x7FFFFFFF, -1,    -300,  4294967295};
  // Lengths 0 to 40 cover the empty list, each remainder after whole eights, and up to five eights
  // in a row.
  for (std::size_t n = 0; n <= 40; ++n) {
    std::vector<std::uint32_t> u32;
    std::vector<std::int32_t> i32;
    std::vector<std::uint64_t> u64;
    std::vector<float> real;
    for (std::size_t i = 0; i < n; ++i) {
      // Runs of small values, so that some eights are all one-byte, between larger ones.
      const std::int64_t v =
          (i / 8) % 2 == 0 ? static_cast<std::int64_t>(i % 100) : values[(i * 5) % std::size(values)];
      // The same number has different lengths by type: -300 keeps its low 32 bits here and takes
      // five bytes, while as an Int32 it takes ten.
      u32.push_back(static_cast<std::uint32_t>(v));
      i32.push_back(static_cast<std::int32_t>(v));
      // The shift gives every third value a longer encoding: at i = 9 the 128 becomes 2^27, four
      // bytes instead of two. The cast comes first, so a negative value is shifted as unsigned.
      u64.push_back(static_cast<std::uint64_t>(v) << (i % 3 == 0 ? 20 : 0));
      real.push_back(static_cast<float>(v) / 3.0f);
    }
    expect_packed_write<Uint32>(u32, n);
    expect_packed_write<Int32>(i32, n);
    expect_packed_write<Uint64>(u64, n);
    expect_packed_write<Float>(real, n);
  }
}

TEST(GeneratedWire, ShortPackedRunsWithTwoByteLengths) {
  // Under 16 values but 127 bytes or more, around where the run's length takes a second byte.
  const std::int32_t neg = -1;                                        // ten bytes
  const std::uint64_t big = std::uint64_t{1} << 63, five = 1u << 28;  // ten bytes, five bytes
  // The first list is 11 * 10 + 3 * 5 + 2 = 127 bytes, the most a one-byte length can state.
  // Changing its last value to 1 << 14, which takes three bytes, makes 128 and needs a second
  // length byte. The number of values alone therefore does not settle the length's size.
  const std::vector<std::int32_t> i32[] = {
      {neg, neg, neg, neg, neg, neg, neg, neg, neg, neg, neg, 1 << 28, 1 << 28, 1 << 28, 200},      // 127
      {neg, neg, neg, neg, neg, neg, neg, neg, neg, neg, neg, 1 << 28, 1 << 28, 1 << 28, 1 << 14},  // 128
      {neg, neg, neg, neg, neg, neg, neg, neg, neg, neg, neg, neg, neg, neg, neg},                  // 150
  };
  for (const auto& list : i32) expect_packed_write<Int32>(list, list.size());
  // Eleven values of ten bytes, three of five and one of four: 110 + 15 + 4 = 129.
  const std::vector<std::uint64_t> u64 = {big, big, big, big,  big,  big,  big,     big,
                                          big, big, big, five, five, five, 1u << 21};  // 129
  expect_packed_write<Uint64>(u64, u64.size());
}

TEST(GeneratedWire, FloatEquality) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Neither plain == nor a comparison of bits gives all these answers: the zeros differ in their
  // sign bit yet are equal, and a NaN equals itself only when the bits match.
  EXPECT_TRUE(float_equal(0.0f, -0.0f));
  EXPECT_TRUE(float_equal(nan, nan));
  EXPECT_FALSE(float_equal(nan, -nan));  // another NaN (sign bit)
  EXPECT_FALSE(float_equal(1.0f, 2.0f));
  EXPECT_TRUE(float_vector_equal({1.0f, nan}, {1.0f, nan}));
  // The first elements agree, so the difference in length alone must make the lists unequal.
  EXPECT_FALSE(float_vector_equal({1.0f}, {1.0f, 2.0f}));
}

}  // namespace
}  // namespace vexa::wire
