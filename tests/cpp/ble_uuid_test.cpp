// UUID texts: the four accepted input forms, what is refused, and the one output form.
#include "ble/uuid.hpp"

#include <gtest/gtest.h>

namespace vexa::ble {
namespace {

// Parses UUID texts into Uuid values and prints them back, with one compile-time literal as the
// reference for the accepted spellings. Input may vary in case and wrapping, while output is lower
// case with hyphens.
constexpr Uuid kPelw = uuid_literal("0d740001-d26f-4dbb-95e8-a4f5c55c57a9");

TEST(BleUuid, AcceptsEveryStandardFormInEitherCase) {
  for (const char* text :
       {"0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "0D740001-D26F-4DBB-95E8-A4F5C55C57A9",
        "0d740001d26f4dbb95e8a4f5c55c57a9", "{0d740001-d26f-4dbb-95e8-a4f5c55c57a9}",
        "urn:uuid:0d740001-d26f-4dbb-95e8-a4f5c55c57a9", "URN:UUID:0D740001-d26f-4dbb-95e8-a4f5c55c57a9"}) {
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, kPelw) << text;
  }
  EXPECT_EQ(to_string(kPelw), "0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
}

// Most entries are one small step from a valid text: a digit short, a trailing space, a hyphen
// moved or replaced, a non-hex letter. The last has the right length of 32 but starts with a plus
// sign, which a lenient number parser would accept.
TEST(BleUuid, RefusesMalformedTexts) {
  for (const char* text : {"", "0d740001", "0d740001-d26f-4dbb-95e8-a4f5c55c57a",
                           "0d740001-d26f-4dbb-95e8-a4f5c55c57a9 ", "0d740001-d26f-4dbb-95e8a-4f5c55c57a9",
                           "0d740001xd26f-4dbb-95e8-a4f5c55c57a9", "0d740001-d26f-4dbb-95e8-a4f5c55c57ag",
                           "(0d740001-d26f-4dbb-95e8-a4f5c55c57a9)", "urn:uid:0d740001-d26f-4dbb-95e8-a4f5c55c57a9",
                           "0d740001d26f4dbb95e8a4f5c55c57a", "+d740001d26f4dbb95e8a4f5c55c57a9"}) {
    EXPECT_FALSE(parse_uuid(text)) << text;
  }
}

TEST(BleUuid, ShortNumbersSitOnTheBluetoothBase) {
  // The 16-bit number fills the low half of the first group, padded with zeros: 0x2A19 becomes
  // 00002a19.
  EXPECT_EQ(to_string(Uuid::from_u16(0x2A19)), "00002a19-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(Uuid::from_u16(0x2A29), *parse_uuid("00002A29-0000-1000-8000-00805F9B34FB"));
}

}  // namespace
}  // namespace vexa::ble
