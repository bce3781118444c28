// The vocabulary of processing the kit's samples (downsampling operations, mains-noise kinds),
// offered to Python code in the root module beside the filter records.
#pragma once

#include <cstdint>

#include "utils/enum_table.hpp"

namespace vexa::tutel {

// Plain numbers, not flags: FIFTY is 0, so FIFTY | SIXTY would be 1, the same as SIXTY. Both
// together therefore have a value of their own, 2.
enum class NoiseTypes : std::uint8_t { FIFTY = 0, SIXTY = 1, FIFTY_AND_SIXTY = 2 };

enum class DownsamplingOperations : std::uint8_t {
  Mean = 0,
  Median = 1,
  Max = 2,
  Min = 3,
  Sum = 4,
  First = 5,
  Last = 6,
  Extremes = 7,
};

// Nothing ties this list to the enum: a new enumerator must be entered here by hand, or the table
// below will not hold it. The array takes its size from its entries.
inline constexpr EnumVariant kNoiseTypesVariants[] = {
    VEXA_VARIANT(NoiseTypes, FIFTY),
    VEXA_VARIANT(NoiseTypes, SIXTY),
    VEXA_VARIANT(NoiseTypes, FIFTY_AND_SIXTY),
};
inline constexpr EnumVariant kDownsamplingOperationsVariants[] = {
    VEXA_VARIANT(DownsamplingOperations, Mean), VEXA_VARIANT(DownsamplingOperations, Median),
    VEXA_VARIANT(DownsamplingOperations, Max),  VEXA_VARIANT(DownsamplingOperations, Min),
    VEXA_VARIANT(DownsamplingOperations, Sum),  VEXA_VARIANT(DownsamplingOperations, First),
    VEXA_VARIANT(DownsamplingOperations, Last), VEXA_VARIANT(DownsamplingOperations, Extremes),
};

inline constexpr EnumTable kNoiseTypesTable{"NoiseTypes", kNoiseTypesVariants, 8, true};
inline constexpr EnumTable kDownsamplingOperationsTable{"DownsamplingOperations", kDownsamplingOperationsVariants, 8,
                                                        true};

}  // namespace vexa::tutel

// Written outside vexa::tutel because a template of vexa cannot be specialized from a namespace
// nested in it.
template <>
struct vexa::EnumTraits<vexa::tutel::NoiseTypes> {
  static const EnumTable& table() { return tutel::kNoiseTypesTable; }
};
template <>
struct vexa::EnumTraits<vexa::tutel::DownsamplingOperations> {
  static const EnumTable& table() { return tutel::kDownsamplingOperationsTable; }
};
