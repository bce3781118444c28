// The hand's vocabulary: firmware types, link rates, models, fingers, motor/LED/button states,
// action sequences and upgrade states, each with its table for logs and for Python.
#pragma once

#include <cstdint>

#include "utils/enum_table.hpp"

namespace vexa::orvik {

// Which register set (and upgrade procedure) the hand's firmware speaks; the module cannot
// ask the hand, so the application states it.
enum class OrvikFirmwareType : std::uint8_t {
  // Two of the members are V1, 1 and 2, so a test for V1 firmware has to accept both; comparing
  // with V1Standard alone leaves out V1Touch.
  RS485Protobuf = 0,
  V1Standard = 1,
  V1Touch = 2,
  V2Standard = 3,
};

// Codes the hand stores in its bus-rate register; they do not follow the rates' order.
enum class Baudrate : std::uint8_t {
  Baud115200 = 0,
  Baud57600 = 1,
  Baud19200 = 2,
  // The fastest rate has the highest code, but 19200 with code 2 ranks above 115200 with code 0,
  // so comparing codes does not compare speeds; convert with bit_rate first.
  Baud460800 = 3,
};

// Unlike Baudrate, these codes rise with the speed and have no gaps, from 0 for 100 kbit/s to 10
// for 5 Mbit/s. The two enums share numbers but not meanings: 3 is 460800 there and 250 kbit/s
// here.
enum class BaudrateCAN : std::uint8_t {
  Baud100Kbps = 0,
  Baud125Kbps = 1,
  Baud200Kbps = 2,
  Baud250Kbps = 3,
  Baud400Kbps = 4,
  Baud500Kbps = 5,
  Baud800Kbps = 6,
  Baud1Mbps = 7,
  Baud2Mbps = 8,
  Baud4Mbps = 9,
  Baud5Mbps = 10,
};

// Codes 8 to 10 are unassigned on the hand; SystemIsBusy keeps the hand's own 11.
enum class OrvikError : std::uint8_t {
  None = 0,
  Unknown = 1,
  InvalidParams = 2,
  InvalidData = 3,
  ParseFailed = 4,
  AllocFailed = 5,
  ReadFailed = 6,
  OperationFailed = 7,
  SystemIsBusy = 11,
};

// 0 is no model: a blank model register reads as an invalid value, not as a default.
enum class SkuType : std::uint8_t {
  MediumRight = 1,
  MediumLeft = 2,
  SmallRight = 3,
  SmallLeft = 4,
};

// One id per motor, in the order of the hand's per-finger register blocks; the thumb has two.
enum class FingerId : std::uint8_t {
  // Ids count from 1, so a zero-based place in a list of six is the id less one: 0 for Thumb, 5
  // for Pinky.
  Thumb = 1,
  ThumbAux = 2,
  Index = 3,
  Middle = 4,
  Ring = 5,
  Pinky = 6,
};

enum class FingerUnitMode : std::uint8_t { Normalized = 0, Physical = 1 };

enum class MotorState : std::uint8_t { Idle = 0, Running = 1, Stall = 2, Turbo = 3 };

enum class LedMode : std::uint8_t {
  None = 0,
  Shutdown = 1,
  Keep = 2,
  Blink = 3,
  OneShot = 4,
  Blink0_5Hz = 5,
  Blink2Hz = 6,
};

// A red/green/blue mask (1, 2, 4); the number always travels whole.
enum class LedColor : std::uint8_t {
  Unchanged = 0,
  R = 1,
  G = 2,
  RG = 3,
  B = 4,
  // Masks combine by bitwise or: R | B is 1 | 4 = 5. The members are not in order of how many
  // colours they mix, since B alone is 4 and RG is 3.
  RB = 5,
  GB = 6,
  RGB = 7,
};

// Level 1 is the first of the hand's three per-level factory tables.
enum class ForceLevel : std::uint8_t { Small = 1, Normal = 2, Full = 3 };

enum class PressState : std::uint8_t { None = 0, Down = 1, Up = 2 };

// The hand numbers its custom gestures from 10; 7 to 9 are no gesture.
enum class ActionSequenceId : std::uint8_t {
  DefaultGestureOpen = 1,
  DefaultGestureFist = 2,
  DefaultGesturePinchTwo = 3,
  DefaultGesturePinchThree = 4,
  DefaultGesturePinchSide = 5,
  DefaultGesturePoint = 6,
  // Custom gesture n has code 9 + n, so the sixth is 15. A loop over codes 1 to 15 has to step
  // over the gap from 7 to 9.
  CustomGesture1 = 10,
  CustomGesture2 = 11,
  CustomGesture3 = 12,
  CustomGesture4 = 13,
  CustomGesture5 = 14,
  CustomGesture6 = 15,
};

enum class ActionCmd : std::uint8_t {
  SetStart = 1,
  SetFinish = 2,
  ReadStart = 3,
  ReadFinish = 4,
  Save = 5,
  Run = 6,
};

enum class ActionStatus : std::uint8_t { Idle = 0, Running = 1, Completed = 2, Error = 3 };

// Aborted lies above Completed, so state >= Completed is also true for an aborted upgrade; test
// for success by equality.
enum class DfuState : std::uint8_t {
  Idle = 0,
  Starting = 1,
  Started = 2,
  Transfer = 3,
  Completed = 4,
  Aborted = 5,
};

// Line speed in bits per second that a hand configured with this code talks at.
constexpr std::uint32_t bit_rate(Baudrate baudrate) {
  // There is no default branch, so a compiler that warns about unhandled enumerators points here
  // when a rate is added. A value outside the list, such as 4 cast to Baudrate, matches no case
  // and gives 0.
  switch (baudrate) {
    case Baudrate::Baud115200: return 115200;
    case Baudrate::Baud57600: return 57600;
    case Baudrate::Baud19200: return 19200;
    case Baudrate::Baud460800: return 460800;
  }
  return 0;  // unreachable for a value that passed its table
}

// These arrays repeat the enumerators by hand. A member added to an enum but not to its array
// still compiles, yet the table built from the array does not contain it. Being inline, an array
// exists once in the program however many source files include the header.
inline constexpr EnumVariant kOrvikFirmwareTypeVariants[] = {
    VEXA_VARIANT(OrvikFirmwareType, RS485Protobuf),
    VEXA_VARIANT(OrvikFirmwareType, V1Standard),
    VEXA_VARIANT(OrvikFirmwareType, V1Touch),
    VEXA_VARIANT(OrvikFirmwareType, V2Standard),
};
inline constexpr EnumVariant kBaudrateVariants[] = {
    VEXA_VARIANT(Baudrate, Baud115200),
    VEXA_VARIANT(Baudrate, Baud57600),
    VEXA_VARIANT(Baudrate, Baud19200),
    VEXA_VARIANT(Baudrate, Baud460800),
};
inline constexpr EnumVariant kBaudrateCANVariants[] = {
    VEXA_VARIANT(BaudrateCAN, Baud100Kbps), VEXA_VARIANT(BaudrateCAN, Baud125Kbps),
    VEXA_VARIANT(BaudrateCAN, Baud200Kbps), VEXA_VARIANT(BaudrateCAN, Baud250Kbps),
    VEXA_VARIANT(BaudrateCAN, Baud400Kbps), VEXA_VARIANT(BaudrateCAN, Baud500Kbps),
    VEXA_VARIANT(BaudrateCAN, Baud800Kbps), VEXA_VARIANT(BaudrateCAN, Baud1Mbps),
    VEXA_VARIANT(BaudrateCAN, Baud2Mbps),   VEXA_VARIANT(BaudrateCAN, Baud4Mbps),
    VEXA_VARIANT(BaudrateCAN, Baud5Mbps),
};
// Nine entries for codes that run to 11: SystemIsBusy is at index 8. A position in the array is
// therefore not the code, and a lookup has to compare values.
inline constexpr EnumVariant kOrvikErrorVariants[] = {
    VEXA_VARIANT(OrvikError, None),          VEXA_VARIANT(OrvikError, Unknown),
    VEXA_VARIANT(OrvikError, InvalidParams), VEXA_VARIANT(OrvikError, InvalidData),
    VEXA_VARIANT(OrvikError, ParseFailed),   VEXA_VARIANT(OrvikError, AllocFailed),
    VEXA_VARIANT(OrvikError, ReadFailed),    VEXA_VARIANT(OrvikError, OperationFailed),
    VEXA_VARIANT(OrvikError, SystemIsBusy),
};
// Starts at code 1, so index 0 holds MediumRight and no entry matches 0.
inline constexpr EnumVariant kSkuTypeVariants[] = {
    VEXA_VARIANT(SkuType, MediumRight),
    VEXA_VARIANT(SkuType, MediumLeft),
    VEXA_VARIANT(SkuType, SmallRight),
    VEXA_VARIANT(SkuType, SmallLeft),
};
inline constexpr EnumVariant kFingerIdVariants[] = {
    VEXA_VARIANT(FingerId, Thumb),  VEXA_VARIANT(FingerId, ThumbAux), VEXA_VARIANT(FingerId, Index),
    VEXA_VARIANT(FingerId, Middle), VEXA_VARIANT(FingerId, Ring),     VEXA_VARIANT(FingerId, Pinky),
};
inline constexpr EnumVariant kFingerUnitModeVariants[] = {
    VEXA_VARIANT(FingerUnitMode, Normalized),
    VEXA_VARIANT(FingerUnitMode, Physical),
};
inline constexpr EnumVariant kMotorStateVariants[] = {
    VEXA_VARIANT(MotorState, Idle),
    VEXA_VARIANT(MotorState, Running),
    VEXA_VARIANT(MotorState, Stall),
    VEXA_VARIANT(MotorState, Turbo),
};
inline constexpr EnumVariant kLedModeVariants[] = {
    VEXA_VARIANT(LedMode, None),     VEXA_VARIANT(LedMode, Shutdown), VEXA_VARIANT(LedMode, Keep),
    VEXA_VARIANT(LedMode, Blink),    VEXA_VARIANT(LedMode, OneShot),  VEXA_VARIANT(LedMode, Blink0_5Hz),
    VEXA_VARIANT(LedMode, Blink2Hz),
};
// The eight combinations of the three colour bits all have an entry, so a mask from 0 to 7 is a
// listed value and 8 is the first that is not.
inline constexpr EnumVariant kLedColorVariants[] = {
    VEXA_VARIANT(LedColor, Unchanged), VEXA_VARIANT(LedColor, R),   VEXA_VARIANT(LedColor, G),
    VEXA_VARIANT(LedColor, RG),        VEXA_VARIANT(LedColor, B),   VEXA_VARIANT(LedColor, RB),
    VEXA_VARIANT(LedColor, GB),        VEXA_VARIANT(LedColor, RGB),
};
inline constexpr EnumVariant kForceLevelVariants[] = {
    VEXA_VARIANT(ForceLevel, Small),
    VEXA_VARIANT(ForceLevel, Normal),
    VEXA_VARIANT(ForceLevel, Full),
};
inline constexpr EnumVariant kPressStateVariants[] = {
    VEXA_VARIANT(PressState, None),
    VEXA_VARIANT(PressState, Down),
    VEXA_VARIANT(PressState, Up),
};
// CustomGesture1 follows DefaultGesturePoint directly: index 6 holds code 10. Codes 7 to 9 have no
// entry, which is what marks them as no gesture.
inline constexpr EnumVariant kActionSequenceIdVariants[] = {
    VEXA_VARIANT(ActionSequenceId, DefaultGestureOpen),      VEXA_VARIANT(ActionSequenceId, DefaultGestureFist),
    VEXA_VARIANT(ActionSequenceId, DefaultGesturePinchTwo),  VEXA_VARIANT(ActionSequenceId, DefaultGesturePinchThree),
    VEXA_VARIANT(ActionSequenceId, DefaultGesturePinchSide), VEXA_VARIANT(ActionSequenceId, DefaultGesturePoint),
    VEXA_VARIANT(ActionSequenceId, CustomGesture1),          VEXA_VARIANT(ActionSequenceId, CustomGesture2),
    VEXA_VARIANT(ActionSequenceId, CustomGesture3),          VEXA_VARIANT(ActionSequenceId, CustomGesture4),
    VEXA_VARIANT(ActionSequenceId, CustomGesture5),          VEXA_VARIANT(ActionSequenceId, CustomGesture6),
};
inline constexpr EnumVariant kActionCmdVariants[] = {
    VEXA_VARIANT(ActionCmd, SetStart),   VEXA_VARIANT(ActionCmd, SetFinish), VEXA_VARIANT(ActionCmd, ReadStart),
    VEXA_VARIANT(ActionCmd, ReadFinish), VEXA_VARIANT(ActionCmd, Save),      VEXA_VARIANT(ActionCmd, Run),
};
inline constexpr EnumVariant kActionStatusVariants[] = {
    VEXA_VARIANT(ActionStatus, Idle),
    VEXA_VARIANT(ActionStatus, Running),
    VEXA_VARIANT(ActionStatus, Completed),
    VEXA_VARIANT(ActionStatus, Error),
};
inline constexpr EnumVariant kDfuStateVariants[] = {
    VEXA_VARIANT(DfuState, Idle),     VEXA_VARIANT(DfuState, Starting),  VEXA_VARIANT(DfuState, Started),
    VEXA_VARIANT(DfuState, Transfer), VEXA_VARIANT(DfuState, Completed), VEXA_VARIANT(DfuState, Aborted),
};

// Each table pairs the enum's name as text with its array. The variable name is fixed too: the
// macro below builds it as k, the enum's name and Table, so a table named otherwise does not
// compile with its traits line.
inline constexpr EnumTable kOrvikFirmwareTypeTable{"OrvikFirmwareType", kOrvikFirmwareTypeVariants, 8, true};
inline constexpr EnumTable kBaudrateTable{"Baudrate", kBaudrateVariants, 8, true};
inline constexpr EnumTable kBaudrateCANTable{"BaudrateCAN", kBaudrateCANVariants, 8, true};
inline constexpr EnumTable kOrvikErrorTable{"OrvikError", kOrvikErrorVariants, 8, true};
inline constexpr EnumTable kSkuTypeTable{"SkuType", kSkuTypeVariants, 8, true};
inline constexpr EnumTable kFingerIdTable{"FingerId", kFingerIdVariants, 8, true};
inline constexpr EnumTable kFingerUnitModeTable{"FingerUnitMode", kFingerUnitModeVariants, 8, true};
inline constexpr EnumTable kMotorStateTable{"MotorState", kMotorStateVariants, 8, true};
inline constexpr EnumTable kLedModeTable{"LedMode", kLedModeVariants, 8, true};
inline constexpr EnumTable kLedColorTable{"LedColor", kLedColorVariants, 8, true};
inline constexpr EnumTable kForceLevelTable{"ForceLevel", kForceLevelVariants, 8, true};
inline constexpr EnumTable kPressStateTable{"PressState", kPressStateVariants, 8, true};
inline constexpr EnumTable kActionSequenceIdTable{"ActionSequenceId", kActionSequenceIdVariants, 8, true};
inline constexpr EnumTable kActionCmdTable{"ActionCmd", kActionCmdVariants, 8, true};
inline constexpr EnumTable kActionStatusTable{"ActionStatus", kActionStatusVariants, 8, true};
inline constexpr EnumTable kDfuStateTable{"DfuState", kDfuStateVariants, 8, true};

}  // namespace vexa::orvik

// VEXA_ENUM_TRAITS(SkuType) specializes vexa::EnumTraits for vexa::orvik::SkuType, with table()
// returning a reference to kSkuTypeTable. The macro is used after the namespace is closed, because
// a specialization of vexa::EnumTraits cannot stand inside vexa::orvik. The tables are constants
// of static lifetime, so the reference stays valid.
#define VEXA_ENUM_TRAITS(E)                                        \
  template <>                                                      \
  struct vexa::EnumTraits<vexa::orvik::E> {                        \
    static const EnumTable& table() { return orvik::k##E##Table; } \
  };
// One line for each of the sixteen enums above. A new enum needs an array, a table and a line
// here, and the line has to be seen before the first use of that enum's traits.
VEXA_ENUM_TRAITS(OrvikFirmwareType)
VEXA_ENUM_TRAITS(Baudrate)
VEXA_ENUM_TRAITS(BaudrateCAN)
VEXA_ENUM_TRAITS(OrvikError)
VEXA_ENUM_TRAITS(SkuType)
VEXA_ENUM_TRAITS(FingerId)
VEXA_ENUM_TRAITS(FingerUnitMode)
VEXA_ENUM_TRAITS(MotorState)
VEXA_ENUM_TRAITS(LedMode)
VEXA_ENUM_TRAITS(LedColor)
VEXA_ENUM_TRAITS(ForceLevel)
VEXA_ENUM_TRAITS(PressState)
VEXA_ENUM_TRAITS(ActionSequenceId)
VEXA_ENUM_TRAITS(ActionCmd)
VEXA_ENUM_TRAITS(ActionStatus)
VEXA_ENUM_TRAITS(DfuState)
#undef VEXA_ENUM_TRAITS
