// Tests of protogen on its test-only schema (tools/protogen/testdata/kinds_proto.proto): every
// kind singular, repeated and as a oneof member, field order, large field numbers, names.
#include "generated/kinds_proto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "test_hex.hpp"

namespace vexa::kinds_proto {
namespace {

using Bytes = std::vector<std::uint8_t>;

using vexa::test::hex;
using vexa::test::to_hex;

// Encodes messages of the test schema and compares the exact bytes, then decodes them and expects
// an equal message; expect_round_trip does this and also checks the computed length. Further tests
// feed hand-written bytes to the decoder, to cover merging of oneof members, packed and unpacked
// lists, failures with their field path, and the nesting budget. The last ones check generated
// names and types, and the visitors over message types. Each test builds its own messages, so the
// order of the tests does not matter.
void expect_round_trip(const Everything& m, const char* expected_hex) {
  const Bytes bytes = m.encode();
  EXPECT_EQ(to_hex(bytes), to_hex(hex(expected_hex)));
  EXPECT_EQ(m.encoded_len(), bytes.size());
  auto back = Everything::decode(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().debug_text();
  EXPECT_EQ(*back, m);
}

TEST(GeneratedKinds, SingularKindsInNumberOrder) {
  Everything m;
  m.u32 = 3;
  // A negative int32 is sign-extended to 64 bits before it is written, so -2 takes ten varint
  // bytes, FE to 01.
  m.i32 = -2;
  m.u64 = 1;
  m.flag = true;
  m.real = 1.0f;
  m.text = "a";
  m.blob = {0xFF};
  m.color = Color::ColorRed;
  m.leaf.emplace().id = 5;
  // i32 (1) is declared after u32 (3) but written first.
  expect_round_trip(
      m, "08 FE FF FF FF FF FF FF FF FF 01 10 01 18 03 20 01 2D 00 00 80 3F 32 01 61 3A 01 FF 40 01 4A 02 08 05");
}

// Numbers, flags and enums share one length-prefixed run per list, while strings, bytes and
// messages repeat the tag for each element.
TEST(GeneratedKinds, RepeatedKinds) {
  Everything m;
  // 300 needs two varint bytes, AC 02, so the run of two numbers is three bytes long.
  m.r_u32 = {1, 300};
  m.r_i32 = {-1};
  m.r_u64 = {~std::uint64_t{0}};
  m.r_flag = {true, false};
  m.r_real = {-0.0f, 2.0f};  // list elements are always written, -0.0 included
  m.r_text = {"", "b"};
  // Empty elements are still written, as a tag with length 0; otherwise the decoded list would be
  // shorter.
  m.r_blob = {{}, {1}};
  m.r_color = {Color::ColorNegative};
  // Two default messages give two records of length 0.
  m.r_leaf.resize(2);
  expect_round_trip(m,
                    "52 03 01 AC 02 "
                    "5A 0A FF FF FF FF FF FF FF FF FF 01 "
                    "62 0A FF FF FF FF FF FF FF FF FF 01 "
                    "6A 02 01 00 "
                    "72 08 00 00 00 80 00 00 00 40 "
                    "7A 00 7A 01 62 "
                    "82 01 00 82 01 01 01 "
                    "8A 01 0A FE FF FF FF FF FF FF FF FF 01 "
                    "92 01 00 92 01 00");
}

// A chosen oneof member is present whatever its value, so a zero, an empty string or an empty
// message still puts its tag on the wire. Leaving it out would make the decoded message look as if
// nothing had been chosen.
TEST(GeneratedKinds, OneofMembersOfEveryKindAreWrittenEvenAtTheirDefault) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*set)(Everything&);
    const char* bytes;
  };
  const Case cases[] = {
      {"u32", [](Everything& m) { m.choice.set_c_u32(0); }, "A0 01 00"},
      {"i32", [](Everything& m) { m.choice.set_c_i32(0); }, "A8 01 00"},
      {"u64", [](Everything& m) { m.choice.set_c_u64(0); }, "B0 01 00"},
      {"flag", [](Everything& m) { m.choice.set_c_flag(false); }, "B8 01 00"},
      {"real", [](Everything& m) { m.choice.set_c_real(-0.0f); }, "C5 01 00 00 00 80"},
      {"text", [](Everything& m) { m.choice.set_c_text(""); }, "CA 01 00"},
      {"blob", [](Everything& m) { m.choice.set_c_blob({}); }, "D2 01 00"},
      {"color", [](Everything& m) { m.choice.set_c_color(Color::ColorNone); }, "D8 01 00"},
      {"leaf", [](Everything& m) { m.choice.set_c_leaf({}); }, "E2 01 00"},
      {"other leaf", [](Everything& m) { m.other.set_o_leaf({}); }, "F2 01 00"},
      {"other u32 at 2047", [](Everything& m) { m.other.set_o_u32(0); }, "F8 7F 00"},
  };
  for (const auto& c : cases) {
    // The checks are made inside expect_round_trip, so this trace is what tells which case failed.
    SCOPED_TRACE(c.name);
    Everything m;
    c.set(m);
    expect_round_trip(m, c.bytes);
  }
}

// The fields are assigned out of order and must come out by number, with the two oneofs slotted
// between ordinary fields. The numbers also cross a tag size: 2047 shifted left by three still
// fits two varint bytes, F8 7F, and 2048 needs three, 80 80 01.
TEST(GeneratedKinds, OneofsInterleaveWithFieldsByNumber) {
  Everything m;
  m.between = 1;          // 29
  m.choice.set_c_u32(2);  // 20
  m.other.set_o_u32(3);   // 2047
  m.key_two_bytes = 4;    // 2048
  // The highest field number protobuf allows, 2^29 - 1; its tag takes five bytes.
  m.largest = 5;          // 536870911
  m.inner.emplace();      // 31
  expect_round_trip(m, "A0 01 02 E8 01 01 FA 01 00 F8 7F 03 80 80 01 04 F8 FF FF FF 0F 05");
}

TEST(GeneratedKinds, OneofMerging) {
  // c_leaf twice merges; another member replaces it; a message member merges only into itself.
  auto m = Everything::decode(hex("E2 01 02 08 01 E2 01 04 12 02 61 62"));
  // The first record sets only the id and the second only the name; both survive because they
  // belong to the same member.
  ASSERT_TRUE(m.has_value());
  ASSERT_NE(m->choice.if_c_leaf(), nullptr);
  EXPECT_EQ(m->choice.if_c_leaf()->id, 1u);
  EXPECT_EQ(m->choice.if_c_leaf()->name, "ab");
  // The string record between the two leaf records discards the first leaf, so its id of 1 must
  // not come back.
  auto r = Everything::decode(hex("E2 01 02 08 01 CA 01 01 7A E2 01 02 12 00"));
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(r->choice.if_c_leaf(), nullptr);
  EXPECT_EQ(r->choice.if_c_leaf()->id, 0u);  // started again from a default Leaf
  EXPECT_EQ(r->choice.which(), Everything::Choice::Case::kCLeaf);

  Everything e;
  EXPECT_FALSE(e.choice.has_value());
  // Asking for a mutable member selects it, here from the state where none is chosen.
  e.choice.mutable_c_text() = "x";
  EXPECT_EQ(e.choice.which(), Everything::Choice::Case::kCText);
  // A second call on the member already chosen keeps its value, so the text grows to "xy".
  e.choice.mutable_c_text() += "y";
  EXPECT_EQ(*e.choice.if_c_text(), "xy");
  e.choice.clear();
  EXPECT_EQ(e.choice.which(), Everything::Choice::Case::kNone);
}

TEST(GeneratedKinds, OneofEquality) {
  Everything a, b;
  // The same number in different members is not equal: the comparison covers which member is
  // chosen as well as its value.
  a.choice.set_c_u32(1);
  b.choice.set_c_i32(1);
  EXPECT_NE(a, b);
  b.choice.set_c_u32(1);
  EXPECT_EQ(a, b);
  // Plain float comparison would call two NaNs different, but message equality must treat them as
  // equal here.
  a.choice.set_c_real(std::numeric_limits<float>::quiet_NaN());
  b.choice.set_c_real(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(a, b);
}

// A decoder has to accept both forms of a numeric list, even mixed within one message, and append
// in the order of arrival. For r_u32, tag 50 carries the single value 7 and tag 52 a run with 8
// and 9, giving 7, 8, 9.
TEST(GeneratedKinds, PackedAndUnpackedOfEveryNumericKind) {
  // One unpacked element, then a packed run, of each numeric list.
  auto m =
      Everything::decode(hex("50 07 52 02 08 09 "                 // r_u32
                             "58 7F 5A 01 01 "                    // r_i32
                             "60 02 62 01 03 "                    // r_u64
                             "68 05 6A 02 00 01 "                 // r_flag: any non-zero is true
                             "75 00 00 80 3F 72 04 00 00 00 40 "  // r_real
                             "88 01 01 8A 01 01 7F"));            // r_color
  ASSERT_TRUE(m.has_value()) << m.error().debug_text();
  EXPECT_EQ(m->r_u32, (std::vector<std::uint32_t>{7, 8, 9}));
  EXPECT_EQ(m->r_i32, (std::vector<std::int32_t>{127, 1}));
  EXPECT_EQ(m->r_u64, (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(m->r_flag, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(m->r_real, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(m->r_color, (std::vector<Color>{Color::ColorRed, static_cast<Color>(127)}));
}

struct FailureCase {
  const char* name;
  const char* input;
  const char* description;
  const char* field;  // the innermost pair's field (message Everything unless stated)
};

// The first two rows differ in what ends too early: a run of length 3 cannot hold a four-byte
// float although the input goes on, while in the other the input itself stops. Errors inside a
// oneof name the oneof, such as "choice", and not the member.
TEST(GeneratedKinds, Failures) {
  const FailureCase cases[] = {
      {"packed float run cut by the run", "72 03 00 00 00 00", "delimited length exceeded", "r_real"},
      {"packed float run cut by the input", "72 02 00 00", "buffer underflow", "r_real"},
      {"repeated float unpacked as Varint", "70 01", "invalid wire type: Varint (expected ThirtyTwoBit)", "r_real"},
      {"repeated string as Varint", "78 01", "invalid wire type: Varint (expected LengthDelimited)", "r_text"},
      {"repeated string not UTF-8", "7A 01 FF", "invalid string value: data is not UTF-8 encoded", "r_text"},
      {"repeated bytes past the input", "82 01 05 01", "buffer underflow", "r_blob"},
      {"oneof string not UTF-8", "CA 01 02 ED A0", "invalid string value: data is not UTF-8 encoded", "choice"},
      {"oneof message as Varint", "E0 01 00", "invalid wire type: Varint (expected LengthDelimited)", "choice"},
      {"second oneof", "F8 7F 80", "invalid varint", "other"},
      {"escaped label", "A2 02 00", "invalid wire type: LengthDelimited (expected Varint)", "r#type"},
      {"keyword field", "9A 02 00", "invalid wire type: LengthDelimited (expected Varint)", "class"},
      {"field at the largest number", "FA FF FF FF 0F 00", "invalid wire type: LengthDelimited (expected Varint)",
       "largest"},
  };
  for (const auto& c : cases) {
    auto m = Everything::decode(hex(c.input));
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().description(), c.description) << c.name;
    // These failures happen directly in the outer message, so the path has exactly one entry.
    ASSERT_EQ(m.error().stack().size(), 1u) << c.name;
    EXPECT_EQ(m.error().stack()[0].message, "Everything") << c.name;
    EXPECT_EQ(m.error().stack()[0].field, c.field) << c.name;
  }
}

// Each nested message uses one unit of the budget. Three are entered below Everything, so 3 is
// just enough, and with 2 the decoder stops on entering the innermost.
TEST(GeneratedKinds, BudgetThroughNestedMessages) {
  // leaf (Everything 9) -> deeper (Leaf 3) -> deepest (Leaf2 2) -> level (Leaf3 1).
  const Bytes bytes = hex("4A 06 1A 04 12 02 08 01");
  Everything ok;
  EXPECT_TRUE(ok.merge(bytes, 3).has_value());
  Everything short_budget;
  auto r = short_budget.merge(bytes, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().description(), "recursion limit reached");
  ASSERT_EQ(r.error().stack().size(), 3u);
  // The path runs from the innermost field outwards, as each level adds its own entry while the
  // error returns.
  EXPECT_EQ(r.error().stack()[0], (wire::FieldRef{"Leaf2", "deepest"}));
  EXPECT_EQ(r.error().stack()[1], (wire::FieldRef{"Leaf", "deeper"}));
  EXPECT_EQ(r.error().stack()[2], (wire::FieldRef{"Everything", "leaf"}));
}

TEST(GeneratedKinds, NamesAndTypes) {
  // Checked at compile time: a nested type and its flat name are one type, so either spelling
  // works in user code.
  static_assert(std::is_same_v<Outer::Inner, Outer_Inner>);
  static_assert(std::is_same_v<Outer::Mode, Outer_Mode>);
  static_assert(std::is_same_v<decltype(Everything::state), State>);  // the scope wrapper is gone
  static_assert(std::is_same_v<decltype(Everything::class_), std::uint32_t>);
  static_assert(std::is_same_v<decltype(Everything::r_flag), std::vector<bool>>);
  EXPECT_EQ(debug_name(Outer::Mode::On), "On");
  EXPECT_EQ(debug_name(Outer::Mode::ModeOff), "ModeOff");
  EXPECT_EQ(proto_name(State::Active), "ACTIVE");
  EXPECT_EQ(debug_name(State::None), "None");
  EXPECT_EQ(static_cast<int>(Color::ColorNegative), -2);
  // This value and -2 need an enum whose underlying type covers the signed 32-bit range.
  EXPECT_EQ(static_cast<int>(Color::ColorBig), 2147483647);
  EXPECT_TRUE(is_defined(Color::ColorNegative));
  EXPECT_EQ(Outer::Inner::kName, "Inner");
  EXPECT_EQ(Outer::Inner::kFullName, "kinds_proto.Outer.Inner");

  Everything m;
  m.empty.emplace();
  m.mode = Outer::Mode::On;
  m.state = State::Active;
  // -5 is stored through a cast and must survive the round trip. It takes ten bytes, which with
  // the one byte of the first mode makes the run 0B, or eleven, bytes long.
  m.inner.emplace().modes = {Outer::Mode::On, static_cast<Outer::Mode>(-5)};
  m.class_ = 9;
  m.type = 8;
  const Bytes bytes = m.encode();
  EXPECT_EQ(to_hex(bytes),
            "FA 01 0D 12 0B 01 FB FF FF FF FF FF FF FF FF 01 80 02 01 88 02 01 92 02 00 98 02 09 A0 02 08");
  auto back = Everything::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

TEST(GeneratedKinds, EmptyMessage) {
  EXPECT_TRUE(Empty{}.encode().empty());
  // The message declares no fields, so both records are unknown to it; they are skipped without an
  // error and leave the result equal to a default one.
  auto e = Empty::decode(hex("08 01 12 00"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, Empty{});
}

TEST(GeneratedKinds, RootsAndAllTypes) {
  std::vector<std::string_view> all, roots;
  // The visitor passes a small tag object rather than a message; the message type is its nested
  // `type`, read through decltype.
  visit_message_types([&](auto t) { all.push_back(decltype(t)::type::kName); });
  visit_root_message_types([&](auto t) { roots.push_back(decltype(t)::type::kName); });
  EXPECT_EQ(all.size(), 7u);  // Everything, Leaf, Leaf2, Leaf3, Outer, Outer.Inner, Empty
  // Sorted first, so the check does not depend on the order in which the visitor reports the
  // roots.
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string_view>{"Everything", "Outer"}));  // nothing holds Outer itself
}

}  // namespace
}  // namespace vexa::kinds_proto
