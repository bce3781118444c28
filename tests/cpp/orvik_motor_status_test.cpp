// The motors' live-state block as a MotorStatusData record (low bytes, signed speeds and
// currents, clamped states, short replies), the record's predicates and text form, and the
// per-finger list rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orvik/finger_lists.hpp"
#include "orvik/finger_state.hpp"
#include "orvik/records.hpp"

namespace {

namespace orvik = vexa::orvik;
using orvik::MotorState;
using orvik::MotorStatusData;

// Joins the four groups in the order in which the motors report them: positions, speeds, currents,
// states. With six motors that makes 24 registers. The loop goes over pointers, so the groups are
// not copied once more before being appended.
std::vector<std::uint16_t> block(std::vector<std::uint16_t> positions, std::vector<std::uint16_t> speeds,
                                 std::vector<std::uint16_t> currents, std::vector<std::uint16_t> states) {
  std::vector<std::uint16_t> all;
  for (auto* part : {&positions, &speeds, &currents, &states}) all.insert(all.end(), part->begin(), part->end());
  return all;
}

// The high byte is dropped before anything else happens: 336 is 0x0150 and gives 0x50 = 80. Speeds
// and currents then read the low byte as signed, so 0xFF is -1, 0x80 is -128 and 0xFB is -5.
TEST(MotorStatusFromRegisters, TakesTheLowByteOfEachRegister) {
  auto status =
      orvik::motor_status_from_registers(block({80, 336, 0xFFFF, 0, 255, 0x1234}, {0xFF, 0x017F, 0x80, 1, 0, 0},
                                               {5, 0xFB, 0, 0, 0, 0x0102}, {0, 1, 2, 3, 4, 258}));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->positions, (std::vector<std::uint8_t>{80, 80, 255, 0, 255, 0x34}));
  EXPECT_EQ(status->speeds, (std::vector<std::int8_t>{-1, 127, -128, 1, 0, 0}));
  EXPECT_EQ(status->currents, (std::vector<std::int8_t>{5, -5, 0, 0, 0, 2}));
  // A state above the last known one becomes Turbo, as 4 does here. The clamp works on the low
  // byte: 258 is 0x0102, so it gives 2, Stall, and not Turbo.
  EXPECT_EQ(status->states, (std::vector<MotorState>{MotorState::Idle, MotorState::Running, MotorState::Stall,
                                                     MotorState::Turbo, MotorState::Turbo, MotorState::Stall}));
}

TEST(MotorStatusFromRegisters, AShortReplyIsAnErrorAndALongOneIsCut) {
  // 23 is one register short of the block. No partial record is built from a short reply, and the
  // error tells how many values came.
  for (std::size_t n : {0u, 1u, 20u, 23u}) {
    auto status = orvik::motor_status_from_registers(std::vector<std::uint16_t>(n, 7));
    ASSERT_FALSE(status) << n;
    EXPECT_EQ(status.error().message, "get_motor_status: invalid values length, " + std::to_string(n));
  }
  std::vector<std::uint16_t> long_reply(30, 0);
  long_reply[24] = 0x0303;  // beyond the block: must not become a seventh state
  auto status = orvik::motor_status_from_registers(long_reply);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->states.size(), 6u);
  // Idleness also depends on the number of motors, so an extra state taken from the tail would
  // turn this answer to false.
  EXPECT_TRUE(status->is_idle());
}

// One record with the answers expected from its three predicates. Lists may be empty or of unequal
// length, since the predicates have to cope with such records too.
struct PredicateCase {
  const char* name;
  MotorStatusData record;
  bool idle, opened, closed;
};

std::vector<MotorState> states(std::size_t n, MotorState s) { return std::vector<MotorState>(n, s); }

// Closed means that the first six positions reach 55, 55, 99, 99, 99 and 95, the limits included;
// opened means that the positions are zero. Both go over the positions that are there, so an empty
// list satisfies both at once. Idle looks at currents and states and not at speeds: a current of
// -1 or one stalled motor ends it, and neither none nor seven motors count as idle.
TEST(MotorStatusData, Predicates) {
  const std::vector<PredicateCase> cases = {
      {"all zero",
       {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, states(6, MotorState::Idle)},
       true,
       true,
       false},
      {"at the thresholds",
       {{55, 55, 99, 99, 99, 95}, {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, states(6, MotorState::Running)},
       false,
       false,
       true},
      {"pinky short of its threshold",
       {{55, 55, 99, 99, 99, 94}, {}, {0, 0, 0, 0, 0, 0}, states(6, MotorState::Idle)},
       true,
       false,
       false},
      {"thumb short of its threshold", {{54, 255, 255, 255, 255, 255}, {}, {}, {}}, false, false, false},
      {"empty", {{}, {}, {}, {}}, false, true, true},
      {"seven idle motors",
       {{0, 0, 0, 0, 0, 0, 0}, {}, std::vector<std::int8_t>(7, 0), states(7, MotorState::Idle)},
       false,
       true,
       false},
      {"a seventh position is not looked at", {{55, 55, 99, 99, 99, 95, 0}, {}, {}, {}}, false, false, true},
      {"a stalled motor",
       {{},
        {},
        {0, 0, 0, 0, 0, 0},
        {MotorState::Idle, MotorState::Idle, MotorState::Stall, MotorState::Idle, MotorState::Idle, MotorState::Idle}},
       false,
       true,
       true},
      {"a current of -1", {{}, {}, {0, 0, 0, 0, 0, -1}, states(6, MotorState::Idle)}, false, true, true},
      {"two fingers, one closed", {{60, 10}, {}, {}, {}}, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.record.is_idle(), c.idle) << c.name;
    EXPECT_EQ(c.record.is_opened(), c.opened) << c.name;
    EXPECT_EQ(c.record.is_closed(), c.closed) << c.name;
  }
}

TEST(MotorStatusData, TextForm) {
  // Positions, speeds and currents are one-byte types, which a stream would print as characters;
  // the text has to show them as numbers. 255 and -1 have the same bits, so the pair also shows
  // that the sign is kept per list.
  MotorStatusData record{{1, 255}, {-1, 127}, {5, -5}, {MotorState::Idle, MotorState::Turbo}};
  EXPECT_EQ(orvik::description(record),
            "MotorStatusData {\n          \t positions: [1, 255],\n          \t speeds: [-1, 127],\n"
            "          \t currents: [5, -5],\n          \t states: [Idle, Turbo],\n      }");
  EXPECT_EQ(orvik::description(MotorStatusData{}),
            "MotorStatusData {\n          \t positions: [],\n          \t speeds: [],\n          \t currents: [],\n"
            "          \t states: [],\n      }");
}

TEST(FingerLists, OneToSixValues) {
  // The function returns the problem as a text, and an empty text means the count is fine. Zero
  // has a wording of its own, separate from the one for too many values.
  EXPECT_EQ(orvik::finger_list_problem(0), "empty list: give 1 to 6 values, one per finger");
  for (std::size_t n = 1; n <= 6; ++n) EXPECT_EQ(orvik::finger_list_problem(n), "") << n;
  EXPECT_EQ(orvik::finger_list_problem(7), "7 values for 6 fingers: give 1 to 6 values, one per finger");
  EXPECT_EQ(orvik::finger_list_problem(65535), "65535 values for 6 fingers: give 1 to 6 values, one per finger");
}

}  // namespace
