// Touch-sensor operations against the scripted slave: the raw and status blocks, the setup,
// calibrate and reset commands, the touch gate and the failure texts.
#include <gtest/gtest.h>

#include "orvik/api.hpp"
#include "orvik/touch_sensors.hpp"
#include "orvik_scripted_hand.hpp"

namespace {

using vexa::log::Level;
using vexa::log_target::kHandClient;
using vexa::orvik::OrvikFirmwareType;
using vexa::orvik::TouchRawData;
using vexa::orvik::TouchSensorStatus;
using vexa::test::HandRequest;
using vexa::test::kReadInput;
using vexa::test::kWriteMultiple;
using vexa::test::kWriteSingle;

namespace orvik = vexa::orvik;

class TouchTest : public vexa::test::ScriptedHandTest {
 protected:
  TouchTest() {
    // These fifteen registers are three runs of five: reset from 4100, calibrate from 4105 and
    // setup from 4110. They start at 0, so a 1 found later shows that a write arrived.
    for (std::uint16_t a = 4100; a < 4115; ++a) state->holding[a] = 0;
  }
};

TEST_F(TouchTest, RawDataIsOneReadSplitSevenElevenElevenElevenSeven) {
  // Channel k: low register 1000 + k, high register k with junk in its high byte.
  for (std::uint16_t k = 0; k < 47; ++k) {
    // Channel k takes two registers, so the 47 channels fill 4300 to 4393, which is the count of
    // 94 expected below.
    state->input[static_cast<std::uint16_t>(4300 + 2 * k)] = static_cast<std::uint16_t>(1000 + k);
    // The 0xAB byte must not reach the result. For k = 3 the registers are 1003 and 0xAB03, and
    // the channel is (3 << 16) | 1003 = 197611.
    state->input[static_cast<std::uint16_t>(4301 + 2 * k)] = static_cast<std::uint16_t>(0xAB00 | k);
  }
  auto raw = run(orvik::get_touch_sensor_raw_data_async(shared, 1));
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ(traffic(), (std::vector<HandRequest>{{kReadInput, 4300, 94, {}}}));
  auto channel = [](std::uint32_t k) { return (k << 16) | (1000 + k); };
  // Builds the expected channels of one finger. The starts 0, 7, 18, 29 and 40 are running sums of
  // the finger sizes, so a wrong split shows up as shifted values.
  auto run_of = [&](std::uint32_t first, std::uint32_t n) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t k = first; k < first + n; ++k) out.push_back(channel(k));
    return out;
  };
  EXPECT_EQ(*raw, (TouchRawData{run_of(0, 7), run_of(7, 11), run_of(18, 11), run_of(29, 11), run_of(40, 7)}));
}

TEST_F(TouchTest, RawChannelsDropTheHighByteOfTheirSecondRegister) {
  struct Case {
    std::uint16_t first, second;
    std::uint32_t channel;
  };
  // A channel is 24 bits wide: the second register adds only its low byte, above the first
  // register's 16 bits. 257 is 0x0101 and so counts as 1, giving 65536 + 1; 0xFFFF twice gives the
  // largest value, 0xFFFFFF.
  const Case cases[] = {{1, 1, 65537}, {1, 257, 65537}, {0xFFFF, 0xFFFF, 16777215}, {0, 0xFF00, 0}};
  for (const auto& c : cases) {
    std::vector<std::uint16_t> block(94, 0);
    block[0] = c.first;
    block[1] = c.second;
    auto raw = orvik::touch_raw_data_from_registers(block);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->thumb.front(), c.channel) << c.first << "/" << c.second;
  }
}

TEST_F(TouchTest, ShortBlocksFailWithoutReadingPastThem) {
  // 68 and 93 are each one register short of what the status parser (69) and the raw parser (94)
  // need.
  for (std::size_t n : {0U, 1U, 68U, 93U}) {
    forget();
    std::vector<std::uint16_t> block(n, 7);
    auto raw = orvik::touch_raw_data_from_registers(block);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message, "invalid values length");
    EXPECT_EQ(records(Level::Warn),
              std::vector<std::string>{"orvik_get_touch_sensor_raw_data: invalid values length, " + std::to_string(n)});
    // A block of 93 is long enough for the status parser, so only 0, 1 and 68 are expected to fail
    // there.
    if (n < 69) {
      auto status = orvik::touch_status_from_registers(block);
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, "get_touch_sensor_status: invalid values length");
    }
  }
  // The length is a minimum, not an exact match: one register too many is still accepted by the
  // raw parser.
  EXPECT_TRUE(orvik::touch_raw_data_from_registers(std::vector<std::uint16_t>(95, 0)));
  EXPECT_TRUE(orvik::touch_status_from_registers(std::vector<std::uint16_t>(69, 0)));
}

TEST_F(TouchTest, StatusFieldsComeFromTheirRegisters) {
  // Every register of the block holds its own address, so each field names where it came from.
  for (std::uint16_t a = 4000; a < 4069; ++a) state->input[a] = a;
  auto status = run(orvik::get_touch_sensor_status_async(shared, 1));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(traffic(), (std::vector<HandRequest>{{kReadInput, 4000, 69, {}}}));
  // Two registers joined with the high word first: pair(4006) is (4006 << 16) | 4007.
  auto pair = [](std::uint32_t first) { return first << 16 | (first + 1); };
  // A block of sixteen registers from b. Each pad has three neighbouring registers, while the
  // record groups the same quantity of all pads, hence the steps of three: b, b + 3, b + 6, then b
  // + 1 and so on. Three proximity pairs start at b + 9, and the status word is at b + 15.
  auto three_pads = [&](std::uint16_t b) {
    return TouchSensorStatus{b,
                             static_cast<std::uint16_t>(b + 3),
                             static_cast<std::uint16_t>(b + 6),
                             static_cast<std::uint16_t>(b + 1),
                             static_cast<std::uint16_t>(b + 4),
                             static_cast<std::uint16_t>(b + 7),
                             static_cast<std::uint16_t>(b + 2),
                             static_cast<std::uint16_t>(b + 5),
                             static_cast<std::uint16_t>(b + 8),
                             pair(b + 9u),
                             pair(b + 11u),
                             pair(b + 13u),
                             static_cast<std::uint16_t>(b + 15)};
  };
  // The first and last records have two pads, so their third-pad fields and unused proximities are
  // 0. The blocks start at 4000, 4009, 4025, 4041 and 4057; register 4068, the last one read,
  // appears in no record.
  const std::vector<TouchSensorStatus> expected = {
      {4000, 4003, 0, 4001, 4004, 0, 4002, 4005, 0, pair(4006), 0, 0, 4008},
      three_pads(4009),
      three_pads(4025),
      three_pads(4041),
      // The pinky's mutual proximity registers (4065, 4066) do not reach its record.
      {4057, 4060, 0, 4058, 4061, 0, 4059, 4062, 0, pair(4063), 0, 0, 4067},
  };
  EXPECT_EQ(*status, expected);
  // Checks the field by name, since the expected records above are filled by position: 4025 + 15 =
  // 4040.
  EXPECT_EQ((*status)[2].status, 4040);
  EXPECT_TRUE(records(Level::Debug).empty());
}

TEST_F(TouchTest, ProximityIsHighWordFirst) {
  std::vector<std::uint16_t> block(69, 0);
  // The result must be (1 << 16) | 2 = 65538; the reverse order would give 131073. Raw channels
  // are the other way round, with their low register first.
  block[6] = 0x0001;
  block[7] = 0x0002;
  auto status = orvik::touch_status_from_registers(block);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)[0].self_proximity1, 65538U);
}

TEST_F(TouchTest, SetupWritesAllFiveFlags) {
  struct Case {
    std::uint8_t bits;
    std::vector<std::uint16_t> flags;
    const char* info;
  };
  // Bit i sets flag i, so 5 (binary 00101) gives 1, 0, 1, 0, 0. Bits 5 to 7 are ignored: 0xE0
  // still sends the request, with five zeros.
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0}, "touch_sensor_setup values: [0, 0, 0, 0, 0]"},
      {5, {1, 0, 1, 0, 0}, "touch_sensor_setup values: [1, 0, 1, 0, 0]"},
      {16, {0, 0, 0, 0, 1}, "touch_sensor_setup values: [0, 0, 0, 0, 1]"},
      {255, {1, 1, 1, 1, 1}, "touch_sensor_setup values: [1, 1, 1, 1, 1]"},
      {0xE0, {0, 0, 0, 0, 0}, "touch_sensor_setup values: [0, 0, 0, 0, 0]"},
  };
  for (const auto& c : cases) {
    forget();
    ASSERT_TRUE(run(orvik::touch_sensor_setup_async(shared, 1, c.bits)));
    // The cast makes a failure print the number, as a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(traffic(), (std::vector<HandRequest>{{kWriteMultiple, 4110, 5, c.flags}})) << int(c.bits);
    EXPECT_EQ(records(Level::Info), std::vector<std::string>{c.info});
    EXPECT_EQ(records(Level::Debug),
              std::vector<std::string>{"send touch_sensor_setup command, bits: " + std::to_string(c.bits)});
  }
}

// Calibrate (from 4105) and reset (from 4100) share their request pattern.
struct CommandCase {
  std::uint8_t bits;
  std::vector<int> singles;  // finger offsets written one by one
  bool one_request;          // the five-register form
};

// The five-register form depends on the whole byte being 31, not on its low five bits: 63 and 255
// also select every finger but go out as five single writes. 0 and 32 select none, so they send
// nothing and still succeed.
const CommandCase kCommandCases[] = {
    {31, {}, true},  {15, {0, 1, 2, 3}, false},    {0, {}, false},   {255, {0, 1, 2, 3, 4}, false}, {5, {0, 2}, false},
    {32, {}, false}, {63, {0, 1, 2, 3, 4}, false}, {16, {4}, false},
};

TEST_F(TouchTest, CalibrateAndResetSendOneRequestForExactly31) {
  struct Command {
    std::function<vexa::Result<void>(std::uint8_t)> call;
    std::uint16_t first;
    std::string debug;
  };
  const Command commands[] = {
      {[&](std::uint8_t b) { return run(orvik::touch_sensor_calibrate_async(shared, 1, b)); }, 4105,
       "send touch sensor calibrate command, bits: "},
      {[&](std::uint8_t b) { return run(orvik::touch_sensor_reset_async(shared, 1, b)); }, 4100,
       "send touch sensor reset command, bits: "},
  };
  for (const auto& command : commands) {
    for (const auto& c : kCommandCases) {
      forget();
      ASSERT_TRUE(command.call(c.bits));
      std::vector<HandRequest> expected;
      if (c.one_request) expected.push_back({kWriteMultiple, command.first, 5, {1, 1, 1, 1, 1}});
      // Selected fingers are written in ascending order, and unselected ones get no write of 0.
      // For calibrate, bits 5 expects a 1 at 4105 and then at 4107.
      for (int f : c.singles) expected.push_back({kWriteSingle, command.first + f, 1, {1}});
      EXPECT_EQ(traffic(), expected) << command.debug << int(c.bits);
      // The Debug record is expected once per call, even for bits that lead to no request.
      EXPECT_EQ(records(Level::Debug), std::vector<std::string>{command.debug + std::to_string(c.bits)});
    }
  }
}

TEST_F(TouchTest, FirstFailedSingleWriteEndsTheCommand) {
  // bits 7: the thumb's write succeeds, the index finger's fails, the middle finger's is not sent.
  fail_request_after(1);
  auto reset = run(orvik::touch_sensor_reset_async(shared, 1, 7));
  ASSERT_FALSE(reset);
  const std::string text =
      "Error resetting touch sensor: write_single_register(address: 4101, value: 1) failed after 3 attempts";
  EXPECT_EQ(reset.error().message, text);
  // The failure goes to the hand client's log target at Info level, with the same text the caller
  // receives.
  EXPECT_EQ(records(Level::Info, vexa::log_target::kHandClient), std::vector<std::string>{text});
  // One request for the thumb, then three for the index finger: the failed write is retried at the
  // same address before the command gives up.
  EXPECT_EQ(traffic(), (std::vector<HandRequest>{{kWriteSingle, 4100, 1, {1}},
                                                 {kWriteSingle, 4101, 1, {1}},
                                                 {kWriteSingle, 4101, 1, {1}},
                                                 {kWriteSingle, 4101, 1, {1}}}));
  EXPECT_EQ(state->holding[4100], 1) << "a write done before the failure stays done";
  EXPECT_EQ(state->holding[4102], 0);
}

TEST_F(TouchTest, FailureTextsOfEachOperation) {
  struct Case {
    std::function<std::string()> call;
    std::string text;
  };
  // Takes results of different value types and reads the error only from a failed one. An
  // unexpected success becomes the text "success", which then shows in the comparison.
  auto error_of = [](auto result) { return result ? std::string("success") : result.error().message; };
  // The calls are wrapped in lambdas so that each runs only after the loop has set up its failure.
  // Calibrate appears twice to cover both request forms; bits 8 is finger offset 3, hence address
  // 4105 + 3 = 4108.
  const Case cases[] = {
      {[&] { return error_of(run(orvik::get_touch_sensor_raw_data_async(shared, 1))); },
       "Error getting touch sensor raw data: read_input_registers(address: 4300, count: 94) failed after 3 attempts"},
      {[&] { return error_of(run(orvik::get_touch_sensor_status_async(shared, 1))); },
       "Error getting touch sensor status: read_input_registers(address: 4000, count: 69) failed after 3 attempts"},
      {[&] { return error_of(run(orvik::touch_sensor_setup_async(shared, 1, 3))); },
       "Error setup touch sensor: write_multiple_registers(address: 4110, data: [1, 1, 0, 0, 0]) failed after 3 "
       "attempts"},
      {[&] { return error_of(run(orvik::touch_sensor_calibrate_async(shared, 1, 31))); },
       "Error calibrating touch sensor: write_multiple_registers(address: 4105, data: [1, 1, 1, 1, 1]) failed after "
       "3 attempts"},
      {[&] { return error_of(run(orvik::touch_sensor_calibrate_async(shared, 1, 8))); },
       "Error calibrating touch sensor: write_single_register(address: 4108, value: 1) failed after 3 attempts"},
      {[&] { return error_of(run(orvik::touch_sensor_reset_async(shared, 1, 31))); },
       "Error resetting touch sensor: write_multiple_registers(address: 4100, data: [1, 1, 1, 1, 1]) failed after 3 "
       "attempts"},
  };
  for (const auto& c : cases) {
    forget();
    // With 0 normal answers the first request already fails. This also replaces the whole script,
    // which forget() leaves alone.
    fail_request_after(0);
    EXPECT_EQ(c.call(), c.text);
    EXPECT_EQ(records(Level::Info, vexa::log_target::kHandClient), std::vector<std::string>{c.text});
    // Three attempts and nothing more: no further request follows the failure.
    EXPECT_EQ(traffic().size(), 3U) << c.text;
  }
}

TEST_F(TouchTest, WithoutTouchFirmwareEachOperationReturnsItsDefault) {
  for (auto fw : {OrvikFirmwareType::V1Standard, OrvikFirmwareType::V2Standard, OrvikFirmwareType::RS485Protobuf}) {
    // The firmware type is set without naming a context, so it outlives this loop; the base
    // fixture puts V1Touch back when the test ends.
    orvik::set_fw_type(fw);
    forget();
    EXPECT_EQ(run(orvik::get_touch_sensor_raw_data_async(shared, 1)).value(), TouchRawData{});
    // The default is an empty list, not five zeroed records, so code that indexes by finger must
    // check the size first.
    EXPECT_EQ(run(orvik::get_touch_sensor_status_async(shared, 1)).value(), std::vector<TouchSensorStatus>{});
    // The commands report success although nothing is sent; the Warn record is the sign that the
    // call had no effect.
    EXPECT_TRUE(run(orvik::touch_sensor_setup_async(shared, 1, 31)));
    EXPECT_TRUE(run(orvik::touch_sensor_calibrate_async(shared, 1, 31)));
    EXPECT_TRUE(run(orvik::touch_sensor_reset_async(shared, 1, 31)));
    EXPECT_TRUE(traffic().empty());
    // One record per call, in the order of the calls above.
    EXPECT_EQ(
        records(Level::Warn),
        (std::vector<std::string>{"orvik_get_touch_sensor_raw_data: deprecated for current firmware, return empty",
                                  "get_touch_sensor_status: deprecated for current firmware, return empty",
                                  "touch_sensor_setup: deprecated for current firmware",
                                  "touch_sensor_calibrate: deprecated for current firmware",
                                  "touch_sensor_reset: deprecated for current firmware"}));
    // The gate comes before the "send ..." record, so a skipped command is not logged as sent.
    EXPECT_TRUE(records(Level::Debug).empty());
  }
}

}  // namespace
