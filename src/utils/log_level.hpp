// The log levels as Python code names them; vocabulary only, the facade keeps its own numbering.
#pragma once

#include <cstdint>

#include "utils/enum_table.hpp"

namespace vexa::utils {

// 0 is the most severe level, unlike the facade's 1-based `log::Level`.
enum class LogLevel : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

inline constexpr EnumVariant kLogLevelVariants[] = {
    VEXA_VARIANT(LogLevel, Error), VEXA_VARIANT(LogLevel, Warn),  VEXA_VARIANT(LogLevel, Info),
    VEXA_VARIANT(LogLevel, Debug), VEXA_VARIANT(LogLevel, Trace),
};

// Python code may read the levels but never make one from a number.
inline constexpr EnumTable kLogLevelTable{"LogLevel", kLogLevelVariants, 8, false};

}  // namespace vexa::utils

template <>
struct vexa::EnumTraits<vexa::utils::LogLevel> {
  static const EnumTable& table() { return utils::kLogLevelTable; }
};
