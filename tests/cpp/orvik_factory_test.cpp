// Factory operations and the settings reset against the scripted slave: packed texts, the
// per-level tables, the limits that keep a write inside its field, firmware rules and failures.
#include <gtest/gtest.h>

#include "orvik/api.hpp"
#include "orvik/factory.hpp"
#include "orvik_scripted_hand.hpp"

namespace {

using vexa::log::Level;
using vexa::log_target::kHandClient;
using vexa::orvik::ForceLevel;
using vexa::orvik::OrvikFirmwareType;
using vexa::orvik::SkuType;
using vexa::test::HandRequest;
using vexa::test::kReadHolding;
using vexa::test::kWriteMultiple;
using vexa::test::kWriteSingle;

namespace orvik = vexa::orvik;
using Words = std::vector<std::uint16_t>;

// Fixture for calls that run through the scripted slave. A test makes a call with run(), then
// compares the whole list from traffic() with the requests it expects, so an extra, missing or
// reordered request fails as surely as a wrong one.
class FactoryTest : public vexa::test::ScriptedHandTest {
 protected:
  FactoryTest() {
    // Registers 900 to 979 start out holding three times their own address, for example 2817 in
    // 939. Every value differs from its neighbours, so a read from the wrong address shows up, and
    // so does a write that touched more registers than it should. The largest, 979 * 3 = 2937,
    // fits in 16 bits.
    for (std::uint16_t a = 900; a < 980; ++a) state->holding[a] = static_cast<std::uint16_t>(a * 3);
  }
  // Gives a call that went through a text of its own, so that comparing it with an expected error
  // fails with a readable difference instead of reaching for an error that is not there.
  std::string error_of(vexa::Result<void> r) { return r ? "success" : r.error().message; }
};

// Grows the list to ten words with zeros but leaves a longer one alone: the max() keeps resize()
// from cutting it.
Words padded(Words words) {
  words.resize(std::max<std::size_t>(words.size(), 10), 0);
  return words;
}

// The first byte of a pair goes into the high half of the word: 'a' (0x61) and 'b' (0x62) give
// 0x6162, and a 'c' left over gives 0x6300. Packing goes by bytes, so a two-byte character that
// starts at an odd position is split over two words.
TEST_F(FactoryTest, TextsArePackedTwoBytesToAWordAndPaddedToTen) {
  struct Case {
    std::string text;
    Words words;
  };
  const Case cases[] = {
      {"", padded({})},
      {"abc", padded({0x6162, 0x6300})},
      {"\xC3\xA9", padded({0xC3A9})},  // U+00E9 at an even position
      {"a\xC3\xA9", padded({0x61C3, 0xA900})},
      {std::string(20, 'x'), Words(10, 0x7878)},
      {std::string(21, 'x'),
       [] {
         // The 21st 'x' opens an eleventh word with an empty low half. Packing itself does not cut
         // at ten words; the length limit is kept by the setters, before they send.
         Words w(10, 0x7878);
         w.push_back(0x7800);
         return w;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(orvik::bytes_to_u16_vec(c.text), c.words) << c.text;
}

TEST_F(FactoryTest, KeyAndSerialNumberFillTheirTenRegisters) {
  struct Case {
    bool key;
    std::string text;
    std::uint16_t address;
  };
  // The empty text and the 20-byte text are the two ends of the allowed range. An empty text still
  // writes ten zero registers, which wipes what the field held before.
  const Case cases[] = {{false, "abc", 920}, {true, "abc", 910}, {false, "", 920}, {true, std::string(20, 'k'), 910}};
  for (auto fw : {OrvikFirmwareType::V1Standard, OrvikFirmwareType::V1Touch, OrvikFirmwareType::V2Standard}) {
    orvik::set_fw_type(fw);
    for (const auto& c : cases) {
      // The expected traffic below is a single request, so what earlier rounds of the loops sent
      // has to be dropped first.
      forget();
      auto done = c.key ? run(orvik::factory_set_key_async(shared, 1, c.text))
                        : run(orvik::factory_set_device_sn_async(shared, 1, c.text));
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(traffic(),
                (std::vector<HandRequest>{{kWriteMultiple, c.address, 10, orvik::bytes_to_u16_vec(c.text)}}));
      EXPECT_TRUE(records(Level::Debug).empty() && records(Level::Info).empty()) << "nothing logged on success";
    }
  }
}

TEST_F(FactoryTest, TextsLongerThanTheirFieldAreRefusedBeforeSending) {
  // The key takes registers 910 to 919 and the serial number starts right behind it at 920. A
  // 21-byte key would pack into eleven words, and the last would overwrite this register.
  const auto sn_before = state->holding[920];
  EXPECT_EQ(error_of(run(orvik::factory_set_key_async(shared, 1, std::string(21, 'k')))),
            "Error setting key: a text of 21 bytes does not fit its 20 bytes");
  // Eleven characters of two bytes each: 22 bytes.
  std::string wide;
  // The limit counts bytes and not characters: these eleven characters would pass a limit of 20
  // characters, yet they need eleven registers.
  for (int i = 0; i < 11; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(error_of(run(orvik::factory_set_device_sn_async(shared, 1, wide))),
            "Error setting sn: a text of 22 bytes does not fit its 20 bytes");
  EXPECT_TRUE(traffic().empty());
  EXPECT_EQ(state->holding[920], sn_before) << "the key never runs into the serial number";
  // The log record carries the same text as the returned error, and the two refusals leave one
  // record apiece, in call order.
  EXPECT_EQ(records(Level::Info, vexa::log_target::kHandClient),
            (std::vector<std::string>{"Error setting key: a text of 21 bytes does not fit its 20 bytes",
                                      "Error setting sn: a text of 22 bytes does not fit its 20 bytes"}));
}

TEST_F(FactoryTest, LevelTablesAndDurations) {
  struct Case {
    ForceLevel level;
    std::uint16_t pwm, stall_current;
  };
  // The tables lie back to back, six registers each: pwms at 942, 948 and 954, stall currents at
  // 960, 966 and 972. A list of more than six values would therefore run into the table of the
  // next level, or from the Full pwms into the Small currents.
  const Case cases[] = {{ForceLevel::Small, 942, 960}, {ForceLevel::Normal, 948, 966}, {ForceLevel::Full, 954, 972}};
  for (const auto& c : cases) {
    forget();
    ASSERT_TRUE(run(orvik::factory_set_finger_pwms_async(shared, 1, c.level, {1, 2, 3, 4, 5, 6})));
    // A shorter list is written as it is, without padding, so the request counts three registers.
    // The getter reads six whatever was written before.
    ASSERT_TRUE(run(orvik::factory_set_stall_currents_async(shared, 1, c.level, {7, 8, 9})));
    auto pwms = run(orvik::factory_get_finger_pwms_async(shared, 1, c.level));
    auto currents = run(orvik::factory_get_stall_currents_async(shared, 1, c.level));
    EXPECT_EQ(pwms.value(), (Words{1, 2, 3, 4, 5, 6}));
    // Three values leave the table's last three registers as they were.
    const auto rest = [&](int i) { return static_cast<std::uint16_t>((c.stall_current + i) * 3); };
    EXPECT_EQ(currents.value(), (Words{7, 8, 9, rest(3), rest(4), rest(5)}));
    EXPECT_EQ(traffic(), (std::vector<HandRequest>{{kWriteMultiple, c.pwm, 6, {1, 2, 3, 4, 5, 6}},
                                                   {kWriteMultiple, c.stall_current, 3, {7, 8, 9}},
                                                   {kReadHolding, c.pwm, 6, {}},
                                                   {kReadHolding, c.stall_current, 6, {}}}));
  }
  forget();
  // Durations have no level: one table at 936 to 941, directly in front of the Small pwms at 942.
  ASSERT_TRUE(run(orvik::factory_set_stall_durations_async(shared, 1, {10, 20, 30})));
  EXPECT_EQ(run(orvik::factory_get_stall_durations_async(shared, 1)).value(),
            (Words{10, 20, 30, 939 * 3, 940 * 3, 941 * 3}));
  EXPECT_EQ(traffic(), (std::vector<HandRequest>{{kWriteMultiple, 936, 3, {10, 20, 30}}, {kReadHolding, 936, 6, {}}}));
}

TEST_F(FactoryTest, PerFingerListsHoldOneToSixValues) {
  struct Case {
    // The setters differ in their parameters, so each is wrapped to take just the list. That lets
    // one loop put all three through the same lengths.
    std::function<vexa::Result<void>(Words)> call;
    const char* prefix;
  };
  const Case cases[] = {
      {[&](Words w) { return run(orvik::factory_set_stall_durations_async(shared, 1, std::move(w))); },
       "Error setting stall durations: "},
      {[&](Words w) { return run(orvik::factory_set_finger_pwms_async(shared, 1, ForceLevel::Small, std::move(w))); },
       "Error setting finger pwms: "},
      {[&](Words w) { return run(orvik::factory_set_stall_currents_async(shared, 1, ForceLevel::Full, std::move(w))); },
       "Error setting finger currents: "},
  };
  for (const auto& c : cases) {
    // Zero and seven lie just outside the range. Twelve values would fill a second table exactly,
    // so a check for multiples of six would let them through.
    for (std::size_t n : {0U, 7U, 12U}) {
      forget();
      EXPECT_EQ(error_of(c.call(Words(n, 1))),
                std::string(c.prefix) + "a per-finger list holds 1 to 6 values, not " + std::to_string(n));
      EXPECT_TRUE(traffic().empty());
    }
    // Both ends of the allowed range go through; the loop above checks the lengths outside it.
    for (std::size_t n : {1U, 6U}) EXPECT_TRUE(c.call(Words(n, 1))) << c.prefix << n;
  }
}

TEST_F(FactoryTest, SkuTypeAndSettingsReset) {
  ASSERT_TRUE(run(orvik::factory_set_sku_type_async(shared, 1, SkuType::SmallLeft)));
  // The SKU type is written the same way before and after this change, as a single register at
  // 901. The reset further down does depend on it, because it breaks down on V1 firmware.
  orvik::set_fw_type(OrvikFirmwareType::V2Standard);
  ASSERT_TRUE(run(orvik::factory_set_sku_type_async(shared, 1, SkuType::MediumLeft)));
  ASSERT_TRUE(run(orvik::reset_default_settings_async(shared, 1)));
  EXPECT_EQ(traffic(), (std::vector<HandRequest>{
                           {kWriteSingle, 901, 1, {4}}, {kWriteSingle, 901, 1, {2}}, {kWriteSingle, 903, 1, {42405}}}));
}

TEST_F(FactoryTest, FirmwareRules) {
  // The breakdown names the rule that was not met, not the firmware that was found. A call for V1
  // alone therefore gives the same text on V2 as on protobuf.
  const std::string v1 = "assertion failed: Self::is_modbus_v1()";
  const std::string v2 = "assertion failed: Self::is_modbus_v2()";
  const std::string modbus = "assertion failed: Self::is_modbus()";
  struct Case {
    std::function<void()> call;
    std::string on_v1, on_v2, on_protobuf;  // the breakdown, or empty when the call runs
  };
  const Case cases[] = {
      {[&] { (void)run(orvik::factory_get_finger_pwms_async(shared, 1, ForceLevel::Normal)); }, "", v1, v1},
      {[&] { (void)run(orvik::factory_get_stall_currents_async(shared, 1, ForceLevel::Normal)); }, "", v1, v1},
      {[&] { (void)run(orvik::factory_get_stall_durations_async(shared, 1)); }, "", v1, v1},
      {[&] { (void)run(orvik::factory_set_finger_pwms_async(shared, 1, ForceLevel::Small, {1})); }, "", v1, v1},
      {[&] { (void)run(orvik::factory_set_stall_currents_async(shared, 1, ForceLevel::Small, {1})); }, "", v1, v1},
      {[&] { (void)run(orvik::factory_set_stall_durations_async(shared, 1, {1})); }, "", v1, v1},
      {[&] { (void)run(orvik::factory_set_key_async(shared, 1, "k")); }, "", "", modbus},
      {[&] { (void)run(orvik::factory_set_device_sn_async(shared, 1, "s")); }, "", "", modbus},
      {[&] { (void)run(orvik::factory_set_sku_type_async(shared, 1, SkuType::MediumRight)); }, "", "", modbus},
      {[&] { (void)run(orvik::reset_default_settings_async(shared, 1)); }, v2, "", v2},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Both V1 kinds share one expectation, so a rule that told Touch from Standard would fail
    // here.
    const std::pair<OrvikFirmwareType, std::string> rules[] = {{OrvikFirmwareType::V1Touch, c.on_v1},
                                                               {OrvikFirmwareType::V1Standard, c.on_v1},
                                                               {OrvikFirmwareType::V2Standard, c.on_v2},
                                                               {OrvikFirmwareType::RS485Protobuf, c.on_protobuf}};
    for (const auto& [fw, expected] : rules) {
      orvik::set_fw_type(fw);
      forget();
      // breakdown_of() answers "no breakdown" for a call that ran, so the empty text in the table
      // is translated before comparing.
      EXPECT_EQ(breakdown_of(c.call), expected.empty() ? "no breakdown" : expected) << "case " << i;
      if (expected.empty()) {
        // One request shows that the call really reached the slave. Without this check, a call
        // that quietly did nothing would pass as allowed.
        EXPECT_EQ(traffic().size(), 1U) << "case " << i;
      } else {
        EXPECT_TRUE(traffic().empty()) << "case " << i;
      }
    }
  }
}

TEST_F(FactoryTest, FailureTexts) {
  struct Case {
    std::function<std::string()> call;
    std::string text;
  };
  // Generic because the setters return a Result without a value and the getters one with a list;
  // error_of() accepts the first kind alone.
  auto error_text = [](auto r) { return r ? std::string("success") : r.error().message; };
  const std::string tail = " failed after 3 attempts";
  // The texts show the data as decimal words after packing: "ab" is 0x6162, which is 24930,
  // followed by nine zeros of padding. The setter for stall currents says "finger currents" where
  // its getter says "stall currents", and both wordings are fixed here.
  const Case cases[] = {
      {[&] { return error_text(run(orvik::factory_set_key_async(shared, 1, "ab"))); },
       "Error setting key: write_multiple_registers(address: 910, data: [24930, 0, 0, 0, 0, 0, 0, 0, 0, 0])" + tail},
      {[&] { return error_text(run(orvik::factory_set_device_sn_async(shared, 1, ""))); },
       "Error setting sn: write_multiple_registers(address: 920, data: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0])" + tail},
      {[&] { return error_text(run(orvik::factory_set_finger_pwms_async(shared, 1, ForceLevel::Normal, {5}))); },
       "Error setting finger pwms: write_multiple_registers(address: 948, data: [5])" + tail},
      {[&] { return error_text(run(orvik::factory_set_stall_currents_async(shared, 1, ForceLevel::Full, {6}))); },
       "Error setting finger currents: write_multiple_registers(address: 972, data: [6])" + tail},
      {[&] {
         return error_text(run(orvik::factory_set_stall_durations_async(shared, 1, {7, 8})));
       },
       "Error setting stall durations: write_multiple_registers(address: 936, data: [7, 8])" + tail},
      {[&] { return error_text(run(orvik::factory_get_stall_durations_async(shared, 1))); },
       "Error getting stall durations: read_holding_registers(address: 936, count: 6)" + tail},
      {[&] { return error_text(run(orvik::factory_get_stall_currents_async(shared, 1, ForceLevel::Small))); },
       "Error getting stall currents: read_holding_registers(address: 960, count: 6)" + tail},
      {[&] { return error_text(run(orvik::factory_get_finger_pwms_async(shared, 1, ForceLevel::Full))); },
       "Error getting finger pwms: read_holding_registers(address: 954, count: 6)" + tail},
      {[&] { return error_text(run(orvik::factory_set_sku_type_async(shared, 1, SkuType::SmallRight))); },
       "Error setting sku type: write_single_register(address: 901, value: 3)" + tail},
  };
  for (const auto& c : cases) {
    forget();
    // The failure has to be set up again for each case, and it hits the first request the call
    // makes.
    fail_request_after(0);
    EXPECT_EQ(c.call(), c.text);
    EXPECT_EQ(records(Level::Info, vexa::log_target::kHandClient), std::vector<std::string>{c.text});
  }
  // The reset stands apart from the table because it needs V2 firmware, while the per-finger calls
  // above break down on anything but V1.
  orvik::set_fw_type(OrvikFirmwareType::V2Standard);
  forget();
  fail_request_after(0);
  EXPECT_EQ(error_text(run(orvik::reset_default_settings_async(shared, 1))),
            "Error resetting default settings: write_single_register(address: 903, value: 42405)" + tail);
}

}  // namespace
