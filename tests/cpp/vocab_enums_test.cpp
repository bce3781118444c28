// Every enum class against its variants as the protocol defines them, and the registry the
// Python layer builds its classes from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ble/enums.hpp"
#include "orvik/enums.hpp"
#include "orvik/registers.hpp"
#include "proto/enums.hpp"
#include "proto/tutel/enums.hpp"
#include "python/class_registry.hpp"
#include "tutel/processing_enums.hpp"
#include "utils/enum_table.hpp"
#include "utils/error.hpp"
#include "utils/log_level.hpp"

namespace vexa {
namespace {

using Variants = std::vector<std::pair<std::string_view, int>>;

// One expected registry entry. The views point at string literals, so they stay valid for the
// whole run. The order of the entries matters as well as their content, because the registry test
// compares the full sequence.
struct ExpectedClass {
  std::string_view module;
  std::string_view name;
  bool constructible;
  Variants variants;  // declaration order
};

// Written out independently of the headers; the register maps have their own test file.
const std::vector<ExpectedClass>& expected_classes() {
  // clang-format off
  static const std::vector<ExpectedClass> classes = {
      {"vexa_device_sdk", "LogLevel", false,
       {{"Error", 0}, {"Warn", 1}, {"Info", 2}, {"Debug", 3}, {"Trace", 4}}},
      {"vexa_device_sdk", "MsgType", true,
       {{"Pellow", 0}, {"Quorin", 1}, {"Tarsel", 3}, {"TarselV1_5", 4}, {"Brisel", 5},
        {"BriselV2", 6}, {"Dunmar", 2}, {"Fenli", 7}, {"ZUV", 8}, {"Gosta", 9}, {"Orvik", 10},
        {"Halvec", 11}, {"Tutel", 12}, {"Nessa", 13}, {"Sorvan", 15}, {"Ilvo", 16}}},
      {"vexa_device_sdk", "NoiseTypes", true,
       {{"FIFTY", 0}, {"SIXTY", 1}, {"FIFTY_AND_SIXTY", 2}}},
      {"vexa_device_sdk", "DownsamplingOperations", true,
       {{"Mean", 0}, {"Median", 1}, {"Max", 2}, {"Min", 3}, {"Sum", 4}, {"First", 5},
        {"Last", 6}, {"Extremes", 7}}},
      {"ble", "CentralAdapterState", true,
       {{"Unknown", 0}, {"PoweredOn", 1}, {"PoweredOff", 2}}},
      {"ble", "ConnectionState", true,
       {{"Connecting", 0}, {"Connected", 1}, {"Disconnecting", 2}, {"Disconnected", 3}}},
      {"tutel", "SamplingRate", true,
       {{"SAMPLING_RATE_NONE", 0}, {"SAMPLING_RATE_OFF", 1}, {"SAMPLING_RATE_25", 2},
        {"SAMPLING_RATE_50", 3}, {"SAMPLING_RATE_100", 4}, {"SAMPLING_RATE_200", 5}}},
      {"tutel", "AfeSampleRate", true,
       {{"AFE_SR_INVALID", 0}, {"AFE_SR_OFF", 1}, {"AFE_SR_125", 2}, {"AFE_SR_250", 3},
        {"AFE_SR_500", 4}, {"AFE_SR_1000", 5}, {"AFE_SR_2000", 6}}},
      {"tutel", "TutelImuSampleRate", true,
       {{"IMU_SR_UNUSED", 0}, {"IMU_SR_OFF", 1}, {"IMU_SR_25", 2}, {"IMU_SR_50", 3},
        {"IMU_SR_100", 4}, {"IMU_SR_400", 5}}},
      {"tutel", "MagSampleRate", true,
       {{"MAG_SR_UNUSED", 0}, {"MAG_SR_OFF", 1}, {"MAG_SR_10", 2}, {"MAG_SR_20", 3},
        {"MAG_SR_50", 4}, {"MAG_SR_100", 5}}},
      {"tutel", "CtrlBoxPort", true,
       {{"PORT_NONE", 0}, {"PORT_A", 1}, {"PORT_B", 2}, {"PORT_C", 3}, {"PORT_D", 4},
        {"PORT_E", 5}, {"PORT_F", 6}}},
      {"orvik", "OrvikFirmwareType", true,
       {{"RS485Protobuf", 0}, {"V1Standard", 1}, {"V1Touch", 2}, {"V2Standard", 3}}},
      {"orvik", "Baudrate", true,
       {{"Baud115200", 0}, {"Baud57600", 1}, {"Baud19200", 2}, {"Baud460800", 3}}},
      {"orvik", "BaudrateCAN", true,
       {{"Baud100Kbps", 0}, {"Baud125Kbps", 1}, {"Baud200Kbps", 2}, {"Baud250Kbps", 3},
        {"Baud400Kbps", 4}, {"Baud500Kbps", 5}, {"Baud800Kbps", 6}, {"Baud1Mbps", 7},
        {"Baud2Mbps", 8}, {"Baud4Mbps", 9}, {"Baud5Mbps", 10}}},
      {"orvik", "OrvikError", true,
       {{"None", 0}, {"Unknown", 1}, {"InvalidParams", 2}, {"InvalidData", 3},
        {"ParseFailed", 4}, {"AllocFailed", 5}, {"ReadFailed", 6}, {"OperationFailed", 7},
        {"SystemIsBusy", 11}}},
      {"orvik", "SkuType", true,
       {{"MediumRight", 1}, {"MediumLeft", 2}, {"SmallRight", 3}, {"SmallLeft", 4}}},
      {"orvik", "FingerId", true,
       {{"Thumb", 1}, {"ThumbAux", 2}, {"Index", 3}, {"Middle", 4}, {"Ring", 5}, {"Pinky", 6}}},
      {"orvik", "FingerUnitMode", true, {{"Normalized", 0}, {"Physical", 1}}},
      {"orvik", "MotorState", true,
       {{"Idle", 0}, {"Running", 1}, {"Stall", 2}, {"Turbo", 3}}},
      {"orvik", "LedMode", true,
       {{"None", 0}, {"Shutdown", 1}, {"Keep", 2}, {"Blink", 3}, {"OneShot", 4},
        {"Blink0_5Hz", 5}, {"Blink2Hz", 6}}},
      {"orvik", "LedColor", true,
       {{"Unchanged", 0}, {"R", 1}, {"G", 2}, {"RG", 3}, {"B", 4}, {"RB", 5}, {"GB", 6},
        {"RGB", 7}}},
      {"orvik", "ForceLevel", true, {{"Small", 1}, {"Normal", 2}, {"Full", 3}}},
      {"orvik", "PressState", true, {{"None", 0}, {"Down", 1}, {"Up", 2}}},
      {"orvik", "ActionSequenceId", true,
       {{"DefaultGestureOpen", 1}, {"DefaultGestureFist", 2}, {"DefaultGesturePinchTwo", 3},
        {"DefaultGesturePinchThree", 4}, {"DefaultGesturePinchSide", 5},
        {"DefaultGesturePoint", 6}, {"CustomGesture1", 10}, {"CustomGesture2", 11},
        {"CustomGesture3", 12}, {"CustomGesture4", 13}, {"CustomGesture5", 14},
        {"CustomGesture6", 15}}},
      {"orvik", "ActionCmd", true,
       {{"SetStart", 1}, {"SetFinish", 2}, {"ReadStart", 3}, {"ReadFinish", 4}, {"Save", 5},
        {"Run", 6}}},
      {"orvik", "ActionStatus", true,
       {{"Idle", 0}, {"Running", 1}, {"Completed", 2}, {"Error", 3}}},
      {"orvik", "DfuState", true,
       {{"Idle", 0}, {"Starting", 1}, {"Started", 2}, {"Transfer", 3}, {"Completed", 4},
        {"Aborted", 5}}},
  };
  // clang-format on
  return classes;
}

// Gives the breakdown text for a number, or a marker when the table accepts it. The marker differs
// from any refusal text expected here, so a wrongly accepted number fails as an ordinary string
// mismatch that shows both sides.
std::string breakdown_text(const EnumTable& table, std::uint32_t value) {
  try {
    table.checked(value);
  } catch (const Breakdown& e) {
    return e.what();
  }
  return "<accepted>";
}

// Compares by position, not by sorted number. MsgType shows the difference: Dunmar is 2 but is
// declared after BriselV2, which is 6, so a table sorted by value would fail.
TEST(VocabEnums, EveryByteClassHasExactlyItsVariantsInDeclarationOrder) {
  for (const ExpectedClass& want : expected_classes()) {
    SCOPED_TRACE(std::string(want.name));
    const py::EnumClassEntry* entry = py::find_enum_class(want.name);
    // A fatal check, because the entry is dereferenced on the next line. It ends the whole test,
    // so classes later in the list are not examined once one is missing.
    ASSERT_NE(entry, nullptr);
    const EnumTable& table = *entry->table;
    EXPECT_EQ(table.class_name, want.name);
    EXPECT_EQ(entry->module, want.module);
    EXPECT_EQ(table.width_bits, 8);
    EXPECT_EQ(table.constructible, want.constructible);
    // The sizes must agree before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(table.variants.size(), want.variants.size());
    for (std::size_t i = 0; i < want.variants.size(); ++i) {
      EXPECT_EQ(table.variants[i].name, want.variants[i].first) << "position " << i;
      EXPECT_EQ(table.variants[i].value, want.variants[i].second) << "position " << i;
    }
  }
}

// Beyond the byte range too: a number never wraps onto a variant.
TEST(VocabEnums, EveryNumberOutsideTheVariantsBreaksDownWithTheClassName) {
  // Tries each class against a dense range of numbers, then a few large ones. All lookups take a
  // 32-bit number, so narrowing inside the table would let a large value pass as a small one.
  for (const ExpectedClass& want : expected_classes()) {
    SCOPED_TRACE(std::string(want.name));
    const EnumTable& table = *py::find_enum_class(want.name)->table;
    // The refusal names the class but not the number, so one expected string serves for all
    // refused numbers of that class.
    const std::string refusal = "Invalid value for enum " + std::string(want.name);
    // The range runs past 65535 to expose narrowing to 8 or 16 bits. With narrowing, 257 or 65537
    // would be found as variant 1 in classes that have one.
    for (std::uint32_t n = 0; n <= 70000; ++n) {
      // The expected answer comes from a linear search of the written list, so it does not depend
      // on how the table does its own lookup.
      auto it = std::find_if(want.variants.begin(), want.variants.end(),
                             [n](const auto& v) { return static_cast<std::uint32_t>(v.second) == n; });
      if (it != want.variants.end()) {
        // find, name_of and checked must agree on a known number. The checks are fatal so that a
        // broken table stops at the first bad number instead of reporting thousands of failures.
        ASSERT_NE(table.find(n), nullptr) << n;
        ASSERT_EQ(table.name_of(n), it->first) << n;
        ASSERT_EQ(table.checked(n), n);
      } else {
        // A miss looks different in each lookup: find gives null, name_of gives an empty name, and
        // checked throws.
        ASSERT_EQ(table.find(n), nullptr) << n;
        ASSERT_EQ(table.name_of(n), "") << n;
        // Throwing is slow; the text does not depend on the number, so sample it.
        if (n <= 300 || n % 4099 == 0) {
          ASSERT_EQ(breakdown_text(table, n), refusal) << n;
        }
      }
    }
    // Numbers whose refusal text the sampling above passes over: the three near 65536 are not
    // multiples of 4099, and the last is the largest 32-bit value, far beyond the loop. Cut to 16
    // bits, 65536 would become 0, a variant in many of the classes.
    for (std::uint32_t n : {65535u, 65536u, 65537u, 4294967295u}) {
      EXPECT_EQ(breakdown_text(table, n), refusal) << n;
    }
  }
}

// Both sides are vectors, so a missing, extra, repeated or misplaced class fails. The list of
// expected classes therefore has to stay in registry order.
TEST(VocabEnums, RegistryListsTheClassesInTheOrderTheModulesAddThem) {
  std::vector<std::pair<std::string_view, std::string_view>> want;
  for (const ExpectedClass& c : expected_classes()) want.emplace_back(c.module, c.name);
  // The two register maps are not in expected_classes(), so they are added here, and they must
  // come last in the registry.
  want.emplace_back("orvik", "RegisterAddressV1");
  want.emplace_back("orvik", "RegisterAddressV2");

  std::vector<std::pair<std::string_view, std::string_view>> got;
  for (const py::EnumClassEntry& e : py::all_enum_classes()) {
    got.emplace_back(e.module, e.table->class_name);
  }
  EXPECT_EQ(got, want);
  // A name that is not a registered enum gives null rather than a breakdown. Lookup is also
  // case-sensitive: MsgType is registered, msgtype is not found.
  EXPECT_EQ(py::find_enum_class("PyModbusClient"), nullptr);
  EXPECT_EQ(py::find_enum_class("msgtype"), nullptr);
}

// Register numbers such as 1016 do not fit in a byte, so these tables must declare 16 bits where
// the other classes declare 8.
TEST(VocabEnums, RegisterMapsAreSixteenBitAndNotConstructible) {
  for (std::string_view name : {"RegisterAddressV1", "RegisterAddressV2"}) {
    const py::EnumClassEntry* entry = py::find_enum_class(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->table->width_bits, 16) << name;
    EXPECT_FALSE(entry->table->constructible) << name;
  }
}

// Each C++ enum type reaches its own table through its traits, with the numbers of the C++
// enumerators; a trait wired to a sibling table would show here.
template <class E>
void expect_traits(std::string_view class_name, E sample, std::string_view sample_name, int sample_number) {
  // All classes share the checks below, so the trace is what tells which call failed.
  SCOPED_TRACE(std::string(class_name));
  // The table is reached from the type alone here. Small numbers such as 2 or 3 occur in many
  // classes, so the class name is the surest sign of a wrong table.
  EXPECT_EQ(enum_table<E>().class_name, class_name);
  // The sample number is written out by the caller, so the C++ enumerator is checked against a
  // literal rather than against the table it is meant to match.
  EXPECT_EQ(static_cast<int>(sample), sample_number);
  EXPECT_EQ(enum_name(sample), sample_name);
  // enum_from gives an optional. An empty one is unequal to the sample, so a refused number fails
  // here without a separate check.
  EXPECT_EQ(enum_from<E>(static_cast<std::uint32_t>(sample_number)), sample);
  EXPECT_EQ(enum_checked<E>(static_cast<std::uint32_t>(sample_number)), sample);
}

// Several samples have a number that differs from their position: Dunmar is 2 but seventh in its
// list, and SystemIsBusy is 11 but ninth. A lookup that used the number as an index would fail on
// them.
TEST(VocabEnums, EachCppEnumReachesItsTableThroughItsTraits) {
  expect_traits("LogLevel", utils::LogLevel::Debug, "Debug", 3);
  expect_traits("MsgType", proto::MsgType::Dunmar, "Dunmar", 2);
  expect_traits("NoiseTypes", tutel::NoiseTypes::FIFTY_AND_SIXTY, "FIFTY_AND_SIXTY", 2);
  expect_traits("DownsamplingOperations", tutel::DownsamplingOperations::Extremes, "Extremes", 7);
  expect_traits("CentralAdapterState", ble::CentralAdapterState::PoweredOff, "PoweredOff", 2);
  expect_traits("ConnectionState", ble::ConnectionState::Disconnected, "Disconnected", 3);
  expect_traits("SamplingRate", tutel::SamplingRate::SAMPLING_RATE_25, "SAMPLING_RATE_25", 2);
  expect_traits("AfeSampleRate", tutel::AfeSampleRate::AFE_SR_2000, "AFE_SR_2000", 6);
  expect_traits("TutelImuSampleRate", tutel::TutelImuSampleRate::IMU_SR_400, "IMU_SR_400", 5);
  expect_traits("MagSampleRate", tutel::MagSampleRate::MAG_SR_100, "MAG_SR_100", 5);
  expect_traits("CtrlBoxPort", tutel::CtrlBoxPort::PORT_F, "PORT_F", 6);
  expect_traits("OrvikFirmwareType", orvik::OrvikFirmwareType::V1Touch, "V1Touch", 2);
  expect_traits("Baudrate", orvik::Baudrate::Baud460800, "Baud460800", 3);
  expect_traits("BaudrateCAN", orvik::BaudrateCAN::Baud5Mbps, "Baud5Mbps", 10);
  expect_traits("OrvikError", orvik::OrvikError::SystemIsBusy, "SystemIsBusy", 11);
  expect_traits("SkuType", orvik::SkuType::MediumRight, "MediumRight", 1);
  expect_traits("FingerId", orvik::FingerId::ThumbAux, "ThumbAux", 2);
  expect_traits("FingerUnitMode", orvik::FingerUnitMode::Physical, "Physical", 1);
  expect_traits("MotorState", orvik::MotorState::Turbo, "Turbo", 3);
  expect_traits("LedMode", orvik::LedMode::Blink0_5Hz, "Blink0_5Hz", 5);
  expect_traits("LedColor", orvik::LedColor::RB, "RB", 5);
  expect_traits("ForceLevel", orvik::ForceLevel::Full, "Full", 3);
  expect_traits("PressState", orvik::PressState::Up, "Up", 2);
  expect_traits("ActionSequenceId", orvik::ActionSequenceId::CustomGesture1, "CustomGesture1", 10);
  expect_traits("ActionCmd", orvik::ActionCmd::ReadStart, "ReadStart", 3);
  expect_traits("ActionStatus", orvik::ActionStatus::Error, "Error", 3);
  expect_traits("DfuState", orvik::DfuState::Transfer, "Transfer", 3);
  // The sample number lies above 255, so this call also shows that the typed path carries a 16-bit
  // register number whole.
  expect_traits("RegisterAddressV1", orvik::RegisterAddressV1::GetPinkyMutualProximity1, "GetPinkyMutualProximity1",
                4065);
  expect_traits("RegisterAddressV2", orvik::RegisterAddressV2::PositionAndSpeedSingle, "PositionAndSpeedSingle", 1055);
}

// The numbers are chosen to look plausible. 14 is the gap between Nessa and Sorvan in MsgType, 8
// lies in the gap before SystemIsBusy, and 266 is 256 + 10, which would turn into CustomGesture1
// if cut to a byte. enum_from reports such numbers as an empty optional, while enum_checked
// throws.
TEST(VocabEnums, TypedConversionsRefuseUnknownNumbers) {
  EXPECT_EQ(enum_from<proto::MsgType>(14), std::nullopt);
  EXPECT_EQ(enum_from<orvik::OrvikError>(8), std::nullopt);
  EXPECT_EQ(enum_from<orvik::ActionSequenceId>(266), std::nullopt);
  try {
    enum_checked<orvik::SkuType>(0);
    // Reached only if nothing was thrown. Without it the test would pass quietly when the number
    // is accepted.
    ADD_FAILURE() << "SkuType 0 accepted";
  } catch (const Breakdown& e) {
    EXPECT_STREQ(e.what(), "Invalid value for enum SkuType");
  }
}

// The codes do not follow the size of the rates: 0 stands for 115200, 2 for 19200 and 3 for
// 460800. The rate must therefore come from a mapping, not from the order of the codes.
TEST(VocabEnums, BaudrateBitRates) {
  const std::pair<orvik::Baudrate, std::uint32_t> cases[] = {
      {orvik::Baudrate::Baud115200, 115200},
      {orvik::Baudrate::Baud57600, 57600},
      {orvik::Baudrate::Baud19200, 19200},
      {orvik::Baudrate::Baud460800, 460800},
  };
  for (const auto& [code, rate] : cases) {
    EXPECT_EQ(orvik::bit_rate(code), rate) << enum_name(code);
  }
  // Follows the path from a raw number to a rate: 3 is checked into Baud460800, which then gives
  // 460800.
  EXPECT_EQ(orvik::bit_rate(enum_checked<orvik::Baudrate>(3)), 460800u);
}

}  // namespace
}  // namespace vexa
