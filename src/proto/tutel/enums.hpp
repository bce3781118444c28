// Settings vocabulary of the Tutel kit: sensor sample-rate codes and control-box ports.
#pragma once

#include <cstdint>

#include "utils/enum_table.hpp"

namespace vexa::tutel {

// The numbers are the kit's codes, not rates: SAMPLING_RATE_25 travels as 2. They and the
// upper-case names mirror the kit's message schema, whose JSON form writes the same names.
enum class SamplingRate : std::uint8_t {
  // Zero is what a value-initialised SamplingRate{} holds, and it is a state apart from OFF, which
  // is 1.
  SAMPLING_RATE_NONE = 0,
  SAMPLING_RATE_OFF = 1,
  SAMPLING_RATE_25 = 2,
  SAMPLING_RATE_50 = 3,
  SAMPLING_RATE_100 = 4,
  SAMPLING_RATE_200 = 5,
};

// The same code can name another rate than in SamplingRate: 5 is 1000 here but 200 there. A code
// therefore cannot be carried from one of these enums to another by a cast.
enum class AfeSampleRate : std::uint8_t {
  AFE_SR_INVALID = 0,
  AFE_SR_OFF = 1,
  AFE_SR_125 = 2,
  AFE_SR_250 = 3,
  AFE_SR_500 = 4,
  AFE_SR_1000 = 5,
  AFE_SR_2000 = 6,
};

// Codes 1 to 4 name the same settings as in SamplingRate, but 5 means 400 here instead of 200.
enum class TutelImuSampleRate : std::uint8_t {
  IMU_SR_UNUSED = 0,
  IMU_SR_OFF = 1,
  IMU_SR_25 = 2,
  IMU_SR_50 = 3,
  IMU_SR_100 = 4,
  IMU_SR_400 = 5,
};

// The rates sit one code higher than in the two enums they share names with: 50 is 4 here but 3 in
// SamplingRate and TutelImuSampleRate, and 100 is 5 here but 4 there.
enum class MagSampleRate : std::uint8_t {
  MAG_SR_UNUSED = 0,
  MAG_SR_OFF = 1,
  MAG_SR_10 = 2,
  MAG_SR_20 = 3,
  MAG_SR_50 = 4,
  MAG_SR_100 = 5,
};

// Ports count from 1, so PORT_C is 3 and a zeroed value names no port.
enum class CtrlBoxPort : std::uint8_t {
  PORT_NONE = 0,
  PORT_A = 1,
  PORT_B = 2,
  PORT_C = 3,
  PORT_D = 4,
  PORT_E = 5,
  PORT_F = 6,
};

// Each list repeats the enumerators of its enum in the order of their codes. Nothing here makes
// the compiler compare the two, so a new enumerator needs its entry added by hand.
inline constexpr EnumVariant kSamplingRateVariants[] = {
    VEXA_VARIANT(SamplingRate, SAMPLING_RATE_NONE), VEXA_VARIANT(SamplingRate, SAMPLING_RATE_OFF),
    VEXA_VARIANT(SamplingRate, SAMPLING_RATE_25),   VEXA_VARIANT(SamplingRate, SAMPLING_RATE_50),
    VEXA_VARIANT(SamplingRate, SAMPLING_RATE_100),  VEXA_VARIANT(SamplingRate, SAMPLING_RATE_200),
};
inline constexpr EnumVariant kAfeSampleRateVariants[] = {
    VEXA_VARIANT(AfeSampleRate, AFE_SR_INVALID), VEXA_VARIANT(AfeSampleRate, AFE_SR_OFF),
    VEXA_VARIANT(AfeSampleRate, AFE_SR_125),     VEXA_VARIANT(AfeSampleRate, AFE_SR_250),
    VEXA_VARIANT(AfeSampleRate, AFE_SR_500),     VEXA_VARIANT(AfeSampleRate, AFE_SR_1000),
    VEXA_VARIANT(AfeSampleRate, AFE_SR_2000),
};
inline constexpr EnumVariant kTutelImuSampleRateVariants[] = {
    VEXA_VARIANT(TutelImuSampleRate, IMU_SR_UNUSED), VEXA_VARIANT(TutelImuSampleRate, IMU_SR_OFF),
    VEXA_VARIANT(TutelImuSampleRate, IMU_SR_25),     VEXA_VARIANT(TutelImuSampleRate, IMU_SR_50),
    VEXA_VARIANT(TutelImuSampleRate, IMU_SR_100),    VEXA_VARIANT(TutelImuSampleRate, IMU_SR_400),
};
inline constexpr EnumVariant kMagSampleRateVariants[] = {
    VEXA_VARIANT(MagSampleRate, MAG_SR_UNUSED), VEXA_VARIANT(MagSampleRate, MAG_SR_OFF),
    VEXA_VARIANT(MagSampleRate, MAG_SR_10),     VEXA_VARIANT(MagSampleRate, MAG_SR_20),
    VEXA_VARIANT(MagSampleRate, MAG_SR_50),     VEXA_VARIANT(MagSampleRate, MAG_SR_100),
};
inline constexpr EnumVariant kCtrlBoxPortVariants[] = {
    VEXA_VARIANT(CtrlBoxPort, PORT_NONE), VEXA_VARIANT(CtrlBoxPort, PORT_A), VEXA_VARIANT(CtrlBoxPort, PORT_B),
    VEXA_VARIANT(CtrlBoxPort, PORT_C),    VEXA_VARIANT(CtrlBoxPort, PORT_D), VEXA_VARIANT(CtrlBoxPort, PORT_E),
    VEXA_VARIANT(CtrlBoxPort, PORT_F),
};

// Being inline constexpr, each table is one object shared by every source file that includes this
// header, so the references handed out below stay valid for the whole program.
inline constexpr EnumTable kSamplingRateTable{"SamplingRate", kSamplingRateVariants, 8, true};
inline constexpr EnumTable kAfeSampleRateTable{"AfeSampleRate", kAfeSampleRateVariants, 8, true};
inline constexpr EnumTable kTutelImuSampleRateTable{"TutelImuSampleRate", kTutelImuSampleRateVariants, 8, true};
inline constexpr EnumTable kMagSampleRateTable{"MagSampleRate", kMagSampleRateVariants, 8, true};
inline constexpr EnumTable kCtrlBoxPortTable{"CtrlBoxPort", kCtrlBoxPortVariants, 8, true};

}  // namespace vexa::tutel

// The specialisations stand outside vexa::tutel because an explicit specialisation has to be
// declared in a namespace that encloses the primary template. Names inside them are looked up from
// vexa, which is why tutel:: is enough to reach the tables. They must be visible before the traits
// of one of these enums are first used.
template <>
struct vexa::EnumTraits<vexa::tutel::SamplingRate> {
  static const EnumTable& table() { return tutel::kSamplingRateTable; }
};
template <>
struct vexa::EnumTraits<vexa::tutel::AfeSampleRate> {
  static const EnumTable& table() { return tutel::kAfeSampleRateTable; }
};
template <>
struct vexa::EnumTraits<vexa::tutel::TutelImuSampleRate> {
  static const EnumTable& table() { return tutel::kTutelImuSampleRateTable; }
};
template <>
struct vexa::EnumTraits<vexa::tutel::MagSampleRate> {
  static const EnumTable& table() { return tutel::kMagSampleRateTable; }
};
template <>
struct vexa::EnumTraits<vexa::tutel::CtrlBoxPort> {
  static const EnumTable& table() { return tutel::kCtrlBoxPortTable; }
};
