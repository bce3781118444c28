// Every class the module shows Python, with the module that holds it, in the order the modules add
// them; enum classes name the table they are made from. Plain data (no Python.h), so the C++ tests
// reach it too.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "utils/enum_table.hpp"

namespace vexa::py {

inline constexpr std::string_view kRootModule = "vexa_device_sdk";
inline constexpr std::string_view kBleModule = "ble";
inline constexpr std::string_view kTutelModule = "tutel";
inline constexpr std::string_view kOrvikModule = "orvik";
inline constexpr std::string_view kNoModule = "";  // the two classes that belong to none

struct RegisteredClass {
  std::string_view module;
  std::string_view name;
  const char* text_signature;        // the constructor's ("(value)"); null: no constructor
  const EnumTable* table = nullptr;  // enum classes only

  constexpr RegisteredClass(std::string_view m, std::string_view n, const char* signature)
      : module(m), name(n), text_signature(signature) {}
  // An enum class: its name and constructor come from its table.
  constexpr RegisteredClass(std::string_view m, const EnumTable& t)
      : module(m), name(t.class_name), text_signature(t.constructible ? "(value)" : nullptr), table(&t) {}
};

// Every class, grouped by module in the order the module adds them. A class is added only if it
// is listed here, to the module listed, with the signature listed, after the classes listed before
// it; so each module's __all__ grows in its final order as classes are written.
std::span<const RegisteredClass> class_registry();
// nullptr when no class has this name.
const RegisteredClass* find_registered_class(std::string_view name);

// The enum classes, in registry order; nullptr when no enum class has this name.
using EnumClassEntry = RegisteredClass;
std::vector<EnumClassEntry> all_enum_classes();
const EnumClassEntry* find_enum_class(std::string_view class_name);

}  // namespace vexa::py
