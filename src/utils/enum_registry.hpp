// Every enum class the module offers Python, with the module that holds it, in the order the
// modules add them.
#pragma once

#include <span>
#include <string_view>

#include "utils/enum_table.hpp"

namespace vexa::utils {

inline constexpr std::string_view kRootModule = "vexa_device_sdk";
inline constexpr std::string_view kBleModule = "ble";
inline constexpr std::string_view kTutelModule = "tutel";
inline constexpr std::string_view kOrvikModule = "orvik";

struct EnumClassEntry {
  std::string_view module;  // one of the k*Module names above
  const EnumTable* table;
};

// Root classes first, then ble, tutel and orvik, each in the order its module adds them.
std::span<const EnumClassEntry> all_enum_classes();

// nullptr when no enum class has this name.
const EnumClassEntry* find_enum_class(std::string_view class_name);

}  // namespace vexa::utils
