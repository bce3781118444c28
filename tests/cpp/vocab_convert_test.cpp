// Register words to and from the hand's vocabulary, with the breakdowns a bad word causes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orvik/convert.hpp"
#include "utils/error.hpp"

namespace vexa::orvik {
namespace {

// Runs a conversion and gives either the plain name(s) it produced or the breakdown text.
std::string outcome(const std::function<std::string()>& convert) {
  // Only Breakdown is turned into text. Another exception type leaves this function and fails the
  // test through the framework, so an unexpected error is not mistaken for a refused word.
  try {
    return convert();
  } catch (const Breakdown& e) {
    // The prefix keeps the two kinds of result apart in one string, so a table can list a good
    // name and a refusal in the same want column.
    return std::string("breakdown: ") + e.what();
  }
}

// Defers the conversion instead of running it. The case tables are built before outcome() is
// entered, so a word such as 0x0004 converted on the spot would throw outside the try block and
// end the test. E appears only in the body, so the caller has to name it.
template <class E>
std::function<std::string()> from_register(std::uint16_t word) {
  // The word is captured by value because the closure is called after this function has returned.
  return [word] { return std::string(enum_name(enum_from_register<E>(word))); };
}

// The low byte alone decides, for acceptance and for refusal. Baudrate 0x0102 reads as 2 and gives
// Baud19200, while SkuType 0x0100 is refused because its low byte is 0, even though its high byte
// holds a valid number.
TEST(VocabConvert, EnumInLowByteIgnoresHighByte) {
  struct Case {
    const char* what;
    std::function<std::string()> convert;
    std::string want;
  };
  // Rows with a nonzero high byte tell masking apart from range checking on the whole word: mode
  // 0x0300 must become 0, Normalized. The button rows go through press_state_from_register rather
  // than the template, and must follow the same rule.
  const Case cases[] = {
      {"baud 0x0003", from_register<Baudrate>(0x0003), "Baud460800"},
      {"baud 0x0102", from_register<Baudrate>(0x0102), "Baud19200"},
      {"baud 0xFF00", from_register<Baudrate>(0xFF00), "Baud115200"},
      {"baud 0x0004", from_register<Baudrate>(0x0004), "breakdown: Invalid value for enum Baudrate"},
      {"baud 0x01FF", from_register<Baudrate>(0x01FF), "breakdown: Invalid value for enum Baudrate"},
      {"sku 0x0102", from_register<SkuType>(0x0102), "MediumLeft"},
      {"sku 0x0004", from_register<SkuType>(0x0004), "SmallLeft"},
      {"sku 0x0000", from_register<SkuType>(0x0000), "breakdown: Invalid value for enum SkuType"},
      {"sku 0x0005", from_register<SkuType>(0x0005), "breakdown: Invalid value for enum SkuType"},
      {"sku 0x0100", from_register<SkuType>(0x0100), "breakdown: Invalid value for enum SkuType"},
      {"force 0x0003", from_register<ForceLevel>(0x0003), "Full"},
      {"force 0x0102", from_register<ForceLevel>(0x0102), "Normal"},
      {"force 0x0000", from_register<ForceLevel>(0x0000), "breakdown: Invalid value for enum ForceLevel"},
      {"force 0x0004", from_register<ForceLevel>(0x0004), "breakdown: Invalid value for enum ForceLevel"},
      {"mode 0x0001", from_register<FingerUnitMode>(0x0001), "Physical"},
      {"mode 0x0300", from_register<FingerUnitMode>(0x0300), "Normalized"},
      {"mode 0x0002", from_register<FingerUnitMode>(0x0002), "breakdown: Invalid value for enum FingerUnitMode"},
      {"button 0x0102", [] { return std::string(enum_name(press_state_from_register(0x0102))); }, "Up"},
      {"button 0x0001", [] { return std::string(enum_name(press_state_from_register(0x0001))); }, "Down"},
      {"button 0x0003", [] { return std::string(enum_name(press_state_from_register(0x0003))); },
       "breakdown: Invalid value for enum PressState"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.convert), c.want) << c.what;
}

// The low byte is the colour and the high byte the mode, so 0x0307 is colour 7, RGB, with mode 3,
// Blink. When both halves are bad, as in 0x0708, the breakdown names LedColor, which fixes the
// order of the two checks.
TEST(VocabConvert, LedWordColourLowModeHighColourCheckedFirst) {
  // The outer lambda takes the word and hands back a closure without arguments, the shape
  // outcome() expects, so led_from_register runs inside its try block.
  auto led = [](std::uint16_t word) {
    return [word] {
      LedFields f = led_from_register(word);
      return std::string(enum_name(f.color)) + "/" + std::string(enum_name(f.mode));
    };
  };
  struct Case {
    std::uint16_t word;
    std::string want;
  };
  // The refusals separate the halves: 0x0008 has a bad colour with mode 0, 0x0700 has a bad mode
  // with colour 0, and 0xFF01 has the valid colour R with mode 255.
  const Case cases[] = {
      {0x0307, "RGB/Blink"},
      {0x0000, "Unchanged/None"},
      {0x0605, "RB/Blink2Hz"},
      {0x0008, "breakdown: Invalid value for enum LedColor"},
      {0x0700, "breakdown: Invalid value for enum LedMode"},
      {0x0708, "breakdown: Invalid value for enum LedColor"},
      {0xFF01, "breakdown: Invalid value for enum LedMode"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(led(c.word)), c.want) << std::hex << c.word;

  // A literal value pins the byte order of the encoder: Keep is 2 and goes high, R is 1 and goes
  // low. The round trip below would still pass if encoder and decoder swapped the bytes together.
  EXPECT_EQ(led_to_register(LedColor::R, LedMode::Keep), 0x0201);
  // Walks the tables themselves rather than a written list, so a colour or mode added later is
  // covered without touching this test.
  for (const auto& colour : enum_table<LedColor>().variants) {
    for (const auto& mode : enum_table<LedMode>().variants) {
      const auto c = static_cast<LedColor>(colour.value);
      const auto m = static_cast<LedMode>(mode.value);
      EXPECT_EQ(led_from_register(led_to_register(c, m)), (LedFields{c, m})) << colour.name << "/" << mode.name;
    }
  }
}

// Motor states above 3 become Turbo instead of causing a breakdown. The register form takes the
// low byte first and clamps afterwards: 0x0102 gives 2, Stall, and 0xFF00 gives 0, Idle. Clamping
// the whole word first would turn both into Turbo.
TEST(VocabConvert, MotorStateClampsInsteadOfRefusing) {
  const std::pair<std::uint8_t, MotorState> bytes[] = {
      {0, MotorState::Idle},  {1, MotorState::Running}, {2, MotorState::Stall},
      {3, MotorState::Turbo}, {4, MotorState::Turbo},   {255, MotorState::Turbo},
  };
  // The cast to int makes the failure message show a number, since a uint8_t would be streamed as
  // a character.
  for (const auto& [byte, state] : bytes) EXPECT_EQ(motor_state_from_byte(byte), state) << int(byte);
  EXPECT_EQ(motor_state_from_register(7), MotorState::Turbo);
  EXPECT_EQ(motor_state_from_register(0x0102), MotorState::Stall);
  EXPECT_EQ(motor_state_from_register(0xFF00), MotorState::Idle);
}

// The word is the command times 256 plus the sequence number. Run is 6 and CustomGesture1 is 10,
// so the result is 1536 + 10 = 1546, while CustomGesture2 is 11 and gives 0x060B.
TEST(VocabConvert, ActionCommandWordIsCommandHighSequenceLow) {
  struct Case {
    ActionCmd cmd;
    ActionSequenceId id;
    std::uint16_t want;
  };
  const Case cases[] = {
      {ActionCmd::Run, ActionSequenceId::CustomGesture2, 0x060B},
      {ActionCmd::Run, ActionSequenceId::CustomGesture1, 1546},
      {ActionCmd::Run, ActionSequenceId::DefaultGestureOpen, 1537},
      {ActionCmd::Run, ActionSequenceId::CustomGesture6, 1551},
      {ActionCmd::ReadStart, ActionSequenceId::DefaultGestureFist, 0x0302},
      {ActionCmd::ReadFinish, ActionSequenceId::DefaultGestureFist, 0x0402},
      {ActionCmd::SetStart, ActionSequenceId::CustomGesture1, 0x010A},
      {ActionCmd::SetFinish, ActionSequenceId::CustomGesture1, 0x020A},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(action_cmd_word(c.cmd, c.id), c.want) << enum_name(c.cmd) << " " << enum_name(c.id);
  }
}

// A finger's register is the block's base plus a zero-based index, one less than the enumerator.
// Pinky is 6, so its index is 5 and the first generation speed register is 1016 + 5 = 1021.
TEST(VocabConvert, FingerAddressing) {
  struct Case {
    const char* what;
    std::uint16_t got;
    std::uint16_t want;
  };
  // The ThumbFlexCurrent rows rely on the protection currents lying in FingerId order: Index is 3,
  // so 930 + 2 = 932. The pinky row compares with the named PinkyCurrent register, tying the
  // arithmetic to the map.
  const Case cases[] = {
      {"v1 speed thumb", finger_register(RegisterAddressV1::Speed, FingerId::Thumb), 1016},
      {"v1 speed pinky", finger_register(RegisterAddressV1::Speed, FingerId::Pinky), 1021},
      {"v2 min read thumb", finger_register(RegisterAddressV2::FingerMinPositionRead, FingerId::Thumb), 946},
      {"v2 min read pinky", finger_register(RegisterAddressV2::FingerMinPositionRead, FingerId::Pinky), 951},
      {"v2 max read thumb", finger_register(RegisterAddressV2::FingerMaxPositionRead, FingerId::Thumb), 952},
      {"v2 max read pinky", finger_register(RegisterAddressV2::FingerMaxPositionRead, FingerId::Pinky), 957},
      {"v2 current read thumb", finger_register(RegisterAddressV2::FingerMaxCurrentRead, FingerId::Thumb), 964},
      {"v2 current read pinky", finger_register(RegisterAddressV2::FingerMaxCurrentRead, FingerId::Pinky), 969},
      {"v2 protect index", finger_register(RegisterAddressV2::ThumbFlexCurrent, FingerId::Index), 932},
      {"v2 protect pinky", finger_register(RegisterAddressV2::ThumbFlexCurrent, FingerId::Pinky),
       static_cast<std::uint16_t>(RegisterAddressV2::PinkyCurrent)},
      {"index of thumb", finger_index(FingerId::Thumb), 0},
      {"index of pinky", finger_index(FingerId::Pinky), 5},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // The first word is the zero-based index, not the enumerator, and the second is the value
  // unchanged. A negative value has to pass through word_from_signed first, which turns -1 into
  // 65535.
  EXPECT_EQ(single_finger_words(FingerId::Pinky, 100), (std::array<std::uint16_t, 2>{5, 100}));
  EXPECT_EQ(single_finger_words(FingerId::Thumb, 500), (std::array<std::uint16_t, 2>{0, 500}));
  EXPECT_EQ(single_finger_words(FingerId::Thumb, word_from_signed(-1)), (std::array<std::uint16_t, 2>{0, 65535}));
}

TEST(VocabConvert, FactoryTablesPerForceLevel) {
  struct Case {
    ForceLevel level;
    std::uint16_t pwm;
    std::uint16_t stall;
  };
  // Both tables advance by six registers per force level, starting from Small: pwm 942, 948, 954
  // and stall current 960, 966, 972.
  const Case cases[] = {
      {ForceLevel::Small, 942, 960},
      {ForceLevel::Normal, 948, 966},
      {ForceLevel::Full, 954, 972},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(factory_pwm_register(c.level), c.pwm) << enum_name(c.level);
    EXPECT_EQ(factory_stall_current_register(c.level), c.stall) << enum_name(c.level);
  }
  // These two checks tie the computed numbers to the named registers, so a change to the map that
  // the calculation does not follow shows up here.
  EXPECT_EQ(factory_pwm_register(ForceLevel::Normal), static_cast<std::uint16_t>(RegisterAddressV1::PwmNormal));
  EXPECT_EQ(factory_stall_current_register(ForceLevel::Full),
            static_cast<std::uint16_t>(RegisterAddressV1::StallCurrentFull));
}

// In each pair the first position goes to the low byte and the second to the high byte: 10 and 20
// give 20 * 256 + 10 = 5130, or 0x140A.
TEST(VocabConvert, PackedPositionsTwoPerRegister) {
  const std::vector<std::uint16_t> six = {10, 20, 30, 40, 50, 60};
  EXPECT_EQ(pack_finger_positions(six), (std::array<std::uint16_t, 3>{0x140A, 0x281E, 0x3C32}));
  EXPECT_EQ(pack_finger_positions(six), (std::array<std::uint16_t, 3>{5130, 10270, 15410}));
  // Pins what happens above one byte. The second position, 0x0102, shifted up by eight keeps
  // 0x0200 in 16 bits, and the first, 0x01FF, is merged in without being cut to a byte, giving
  // 0x03FF. Masking both would give 0x02FF.
  const std::vector<std::uint16_t> wide = {0x01FF, 0x0102, 0, 255, 255, 0};
  EXPECT_EQ(pack_finger_positions(wide), (std::array<std::uint16_t, 3>{0x03FF, 0xFF00, 0x00FF}));

  // Exactly six positions are required. Empty, one short and one too many all break down instead
  // of being padded or cut.
  for (std::size_t n : {0u, 5u, 7u}) {
    const std::vector<std::uint16_t> positions(n, 1);
    EXPECT_EQ(outcome([&] {
                pack_finger_positions(positions);
                return std::string("packed");
              }),
              "breakdown: invalid positions length")
        << n;
  }
}

TEST(VocabConvert, SignedAndWideValues) {
  // The word is the two's complement pattern, so -100 becomes 65536 - 100 = 65436. The reverse
  // direction is checked on both sides of the sign change, at 0x7FFF and 0x8000.
  EXPECT_EQ(word_from_signed(-1), 65535);
  EXPECT_EQ(word_from_signed(-100), 65436);
  EXPECT_EQ(word_from_signed(300), 300);
  EXPECT_EQ(signed_from_word(65535), -1);
  EXPECT_EQ(signed_from_word(0x8000), -32768);
  EXPECT_EQ(signed_from_word(0x7FFF), 32767);

  // Wide values put the high word first, in both directions.
  EXPECT_EQ(u32_from_registers(0x1234, 0x5678), 0x12345678u);
  EXPECT_EQ(u32_to_registers(0x12345678u), (std::array<std::uint16_t, 2>{0x1234, 0x5678}));

  // Here the first argument is the low word, the opposite of u32_from_registers, and only the low
  // byte of the second counts. With 0x1234 and 0xAB56 the 0xAB is dropped and 0x56 lands above the
  // low word, giving 0x561234, so a channel fits in 24 bits.
  EXPECT_EQ(touch_raw_channel(1, 1), 65537u);
  EXPECT_EQ(touch_raw_channel(1, 257), 65537u);
  EXPECT_EQ(touch_raw_channel(0xFFFF, 0x00FF), 16777215u);
  EXPECT_EQ(touch_raw_channel(0x1234, 0xAB56), 0x561234u);
}

}  // namespace
}  // namespace vexa::orvik
