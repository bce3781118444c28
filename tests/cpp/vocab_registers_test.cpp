// The two register maps against the hand's documented register numbers, and how they differ.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orvik/registers.hpp"
#include "utils/enum_table.hpp"

namespace vexa::orvik {
namespace {

using Rows = std::vector<std::pair<std::string, int>>;

// Rows must stay in ascending register order, because expect_map compares them with the table
// position by position. Blocks are listed by their first register only, as with
// FingerMinPositionRead at 946 and the next row at 952.
Rows expected_v2() {
  // clang-format off
  return {
      {"EnterOta", 900},          {"SkuType", 901},
      {"ResetGesture", 902},      {"ResetSettings", 903},
      {"SetFactoryKey", 910},     {"SetSn", 920},
      {"ThumbFlexCurrent", 930},  {"ThumbAuxCurrent", 931},
      {"IndexCurrent", 932},      {"MiddleCurrent", 933},
      {"RingCurrent", 934},       {"PinkyCurrent", 935},
      {"ThumbAuxLockCurrent", 936}, {"UnitMode", 937},
      {"FingerMinPosition", 938}, {"FingerMaxPosition", 940},
      {"FingerMaxSpeed", 942},    {"FingerMaxCurrent", 944},
      {"FingerMinPositionRead", 946}, {"FingerMaxPositionRead", 952},
      {"FingerMaxSpeedRead", 958}, {"FingerMaxCurrentRead", 964},
      {"SlaveId", 1000},          {"Baudrate", 1001},
      {"BaudrateCAN", 1002},      {"SetReboot", 1009},
      {"PositionAndTime", 1010},  {"PositionAndSpeed", 1022},
      {"Speed", 1034},            {"Current", 1040},
      {"Pwm", 1046},              {"PositionAndTimeSingle", 1052},
      {"PositionAndSpeedSingle", 1055}, {"SpeedSingle", 1058},
      {"CurrentSingle", 1060},    {"PwmSingle", 1062},
      {"Led", 1064},              {"Turbo", 1065},
      {"TurboInterval", 1066},    {"AutoCalibration", 1068},
      {"ManualCalibration", 1069}, {"PositionByPercent", 1070},
      {"ActionCmd", 1098},        {"ActionNum", 1099},
      {"ActionData", 1100},       {"GetNowPosition", 2000},
      {"GetNowSpeed", 2006},      {"GetNowCurrent", 2012},
      {"GetMotorState", 2018},    {"GetButtonStatus", 2025},
      {"GetFwVersion", 3000},     {"GetSn", 3010},
  };
  // clang-format on
}

// The touch-sensor readings follow a finger-by-field grid: each finger's fields in a fixed
// order, a field the finger lacks being absent. Rebuilding the names from the grid checks the
// clang-format off
// spelled-out header rows independently.
Rows touch_readings_from_grid() {
  // A field's position here selects its register in each finger's list below, so the order and the
  // length of 13 must match in all of them.
  const char* const fields[] = {
      "NormalForce1", "TangentialForce1", "TangentialDirection1", "NormalForce2",
      "TangentialForce2", "TangentialDirection2", "NormalForce3", "TangentialForce3",
      // clang-format on
      "TangentialDirection3",
      "SelfProximity1",
      "SelfProximity2",
      "MutualProximity",
      "Status",
  };
  // Register per field, -1 where the finger has no such field.
  const std::pair<const char*, std::vector<int>> fingers[] = {
      {"Thumb", {4000, 4001, 4002, 4003, 4004, 4005, -1, -1, -1, 4006, -1, -1, 4008}},
      {"Index", {4009, 4010, 4011, 4012, 4013, 4014, 4015, 4016, 4017, 4018, 4020, 4022, 4024}},
      {"Middle", {4025, 4026, 4027, 4028, 4029, 4030, 4031, 4032, 4033, 4034, 4036, 4038, 4040}},
      {"Ring", {4041, 4042, 4043, 4044, 4045, 4046, 4047, 4048, 4049, 4050, 4052, 4054, 4056}},
      {"Pinky", {4057, 4058, 4059, 4060, 4061, 4062, -1, -1, -1, 4063, -1, 4065, 4067}},
  };
  // Going finger by finger, and through the fields within a finger, yields ascending registers,
  // the order expect_map needs. Swapping the loops would give the same rows in the wrong order.
  Rows rows;
  for (const auto& [finger, registers] : fingers) {
    for (std::size_t f = 0; f < std::size(fields); ++f) {
      // A missing field adds no row at all. Of 5 * 13 = 65 cells, Thumb lacks five and Pinky four,
      // leaving 56 rows.
      if (registers[f] < 0) continue;
      std::string name = std::string("Get") + finger + fields[f];
      if (name == "GetPinkyMutualProximity") name += "1";  // the one name that carries a digit
      rows.emplace_back(name, registers[f]);
    }
  }
  return rows;
}

Rows expected_v1() {
  // The parts are appended in ascending register order: the written rows below 4000, the readings
  // from 4000, the commands from 4100, then 4200 and the raw data from 4300. A new row has to go
  // in at its numeric place, not at the end.
  Rows rows = {
      // clang-format off
      {"EnterOta", 900},         {"SkuType", 901},          {"SetFactoryKey", 910},
      {"SetSn", 920},            {"StallDuration", 936},    {"PwmSmall", 942},
      {"PwmNormal", 948},        {"PwmFull", 954},          {"StallCurrentSmall", 960},
      {"StallCurrentNormal", 966}, {"StallCurrentFull", 972}, {"SlaveId", 1000},
      {"Baudrate", 1001},        {"Force", 1002},           {"SetReboot", 1009},
      {"Position", 1010},        {"Speed", 1016},           {"Led", 1022},
      {"Current", 1023},         {"Turbo", 1030},           {"TurboInterval", 1031},
      {"TurboDuration", 1032},   {"AutoCalibration", 1033}, {"ManualCalibration", 1034},
      {"ActionCmd", 1098},       {"ActionNum", 1099},       {"ActionData", 1100},
      {"GetNowPosition", 2000},  {"GetNowSpeed", 2006},     {"GetNowCurrent", 2012},
      {"GetMotorState", 2018},   {"GetVoltage", 2024},      {"GetButtonStatus", 2025},
      {"GetFwVersion", 3000},    {"GetSn", 3010},
  };
  // clang-format on
  for (auto& row : touch_readings_from_grid()) rows.push_back(row);
  // Five names, without ThumbAux, so the touch registers are counted by position in this list and
  // not by FingerId.
  const char* const fingers[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
  // Three runs of five follow one another without a gap: resets at 4100 to 4104, calibrations at
  // 4105 to 4109 and the enable switches at 4110 to 4114. Separate loops keep each kind together,
  // as the numbering does.
  for (int i = 0; i < 5; ++i) rows.emplace_back(std::string("Set") + fingers[i] + "Reset", 4100 + i);
  for (int i = 0; i < 5; ++i) {
    rows.emplace_back(std::string("Set") + fingers[i] + "Calibration", 4105 + i);
  }
  for (int i = 0; i < 5; ++i) {
    rows.emplace_back(std::string("SetTouchEnabled") + fingers[i], 4110 + i);
  }
  rows.emplace_back("GetTouchFwVersion", 4200);
  // The raw data starts lie 22 registers apart, so Thumb is at 4300, Index at 4322 and Pinky at
  // 4300 + 22 * 4 = 4388.
  for (int i = 0; i < 5; ++i) {
    rows.emplace_back(std::string("GetTouchRawData") + fingers[i], 4300 + 22 * i);
  }
  return rows;
}

// Checks a table against its rows in three ways: names and numbers by position, strictly rising
// numbers, and a sweep showing that no other number is found.
void expect_map(const EnumTable& table, const Rows& want) {
  SCOPED_TRACE(std::string(table.class_name));
  // A size mismatch leaves this function before the indexed loop, but the calling test carries on
  // with its own checks.
  ASSERT_EQ(table.variants.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table.variants[i].name, want[i].first) << "position " << i;
    EXPECT_EQ(table.variants[i].value, want[i].second) << "position " << i;
  }
  // Starts at 1 to compare each row with the one before it. Strictly less also rules out two names
  // sharing a number.
  for (std::size_t i = 1; i < table.variants.size(); ++i) {
    EXPECT_LT(table.variants[i - 1].value, table.variants[i].value) << table.variants[i].name;
  }
  // Nothing else in the 16-bit range is a register of the map.
  std::set<std::uint32_t> listed;
  for (const auto& row : want) listed.insert(static_cast<std::uint32_t>(row.second));
  // The sweep goes one past the largest 16-bit value and requires find to agree with the listed
  // set in both directions. It is fatal, so one wrong number does not bring a flood of messages.
  for (std::uint32_t n = 0; n <= 65536; ++n) {
    ASSERT_EQ(table.find(n) != nullptr, listed.count(n) == 1) << n;
  }
}

TEST(VocabRegisters, SecondGenerationMap) {
  expect_map(enum_table<RegisterAddressV2>(), expected_v2());
  // The count is given as a literal as well, so removing a row from both the header and the
  // expected list still fails.
  EXPECT_EQ(enum_table<RegisterAddressV2>().variants.size(), 52u);
}

TEST(VocabRegisters, FirstGenerationMap) {
  const Rows want = expected_v1();
  expect_map(enum_table<RegisterAddressV1>(), want);
  EXPECT_EQ(enum_table<RegisterAddressV1>().variants.size(), 112u);
  // The counts are pinned in parts, so a failure points to its source: 35 rows below 4000, 56
  // readings, 15 per-finger commands, the touch firmware version and 5 raw data rows make 112.
  EXPECT_EQ(touch_readings_from_grid().size(), 56u);
  std::size_t below_4000 = 0;
  // The comparison adds 1 for a true result and 0 for a false one, so this counts the rows.
  for (const auto& row : want) below_4000 += row.second < 4000;
  EXPECT_EQ(below_4000, 35u);
}

// Compares the maps in two directions: by name, to find registers that kept or changed their
// number, and by number, to find registers that mean something else in the other generation.
TEST(VocabRegisters, GenerationsDifferExactlyWhereTheHandsDiffer) {
  std::map<std::string_view, std::uint16_t> v1, v2;
  std::map<std::uint16_t, std::string_view> by_number_v1, by_number_v2;
  for (const auto& v : enum_table<RegisterAddressV1>().variants) {
    v1[v.name] = v.value;
    by_number_v1[v.value] = v.name;
  }
  for (const auto& v : enum_table<RegisterAddressV2>().variants) {
    v2[v.name] = v.value;
    by_number_v2[v.value] = v.name;
  }

  std::set<std::string_view> same, moved;
  // A name found in one map only is skipped and lands in neither set. Speed is in both, at 1016
  // and 1034, so it counts as moved, while SkuType is 901 in both and counts as the same.
  for (const auto& [name, number] : v1) {
    auto it = v2.find(name);
    if (it == v2.end()) continue;
    (it->second == number ? same : moved).insert(name);
  }
  EXPECT_EQ(same, (std::set<std::string_view>{"EnterOta", "SkuType", "SetFactoryKey", "SetSn", "SlaveId", "Baudrate",
                                              "SetReboot", "ActionCmd", "ActionNum", "ActionData", "GetNowPosition",
                                              "GetNowSpeed", "GetNowCurrent", "GetMotorState", "GetButtonStatus",
                                              "GetFwVersion", "GetSn"}));
  EXPECT_EQ(moved, (std::set<std::string_view>{"Speed", "Led", "Current", "Turbo", "TurboInterval", "AutoCalibration",
                                               "ManualCalibration"}));

  // Collects the numbers used by both generations under different names, first generation name
  // first. A number with the same name in both is left out, as is one that a single map uses.
  std::map<std::uint16_t, std::pair<std::string_view, std::string_view>> renamed;
  for (const auto& [number, name] : by_number_v1) {
    auto it = by_number_v2.find(number);
    if (it != by_number_v2.end() && it->second != name) renamed[number] = {name, it->second};
  }
  // These are the numbers where picking the wrong map reaches a different register without any
  // lookup failing: 1022 is Led in the first generation and PositionAndSpeed in the second. Speed
  // and Led appear because they moved onto, or away from, a number the other map also uses.
  const std::map<std::uint16_t, std::pair<std::string_view, std::string_view>> want_renamed = {
      {936, {"StallDuration", "ThumbAuxLockCurrent"}},
      {942, {"PwmSmall", "FingerMaxSpeed"}},
      {1002, {"Force", "BaudrateCAN"}},
      {1010, {"Position", "PositionAndTime"}},
      {1022, {"Led", "PositionAndSpeed"}},
      {1034, {"ManualCalibration", "Speed"}},
  };
  EXPECT_EQ(renamed, want_renamed);

  // The C++ enumerators of a moved name carry their own map's number.
  EXPECT_EQ(reg(RegisterAddressV1::Speed), 1016);
  EXPECT_EQ(reg(RegisterAddressV2::Speed), 1034);
  EXPECT_EQ(reg(RegisterAddressV1::Led), 1022);
  EXPECT_EQ(reg(RegisterAddressV2::Led), 1064);
}

}  // namespace
}  // namespace vexa::orvik
