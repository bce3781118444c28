// Data-handling vocabulary (downsampling operations, mains-noise kinds) offered to Python code.
#pragma once

#include <cstdint>

#include "utils/enum_table.hpp"

namespace vexa::data_handler {

// Each enum is paired with a list of its variants and a table over that list, and the EnumTraits
// specialisations at the end let generic code reach the table from the enum type alone.
enum class NoiseTypes : std::uint8_t { FIFTY = 0, SIXTY = 1, FIFTY_AND_SIXTY = 2 };

// Numbered explicitly, so reordering the lines changes no value. A new operation goes into the
// variant list below as well.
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

}  // namespace vexa::data_handler

// Outside data_handler because a template can be specialised only in a namespace that encloses it.
template <>
struct vexa::EnumTraits<vexa::data_handler::NoiseTypes> {
  static const EnumTable& table() { return data_handler::kNoiseTypesTable; }
};
template <>
struct vexa::EnumTraits<vexa::data_handler::DownsamplingOperations> {
  // The table is an inline constexpr variable, one object for the whole program, so the reference
  // stays valid.
  static const EnumTable& table() { return data_handler::kDownsamplingOperationsTable; }
};
