// Enumerations described as data: one table per enum class, shared by the core and the Python layer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace vexa {

struct EnumVariant {
  std::string_view name;  // the variant name, as Python and log records show it
  std::uint16_t value;
};

// The variant `name` of the C++ enum E, for the variant lists of the tables.
// clang-format off
#define VEXA_VARIANT(E, name) ::vexa::EnumVariant{#name, static_cast<std::uint16_t>(E::name)}
// clang-format on

struct EnumTable {
  std::string_view class_name;
  std::span<const EnumVariant> variants;  // declaration order
  std::uint8_t width_bits;                // 8, or 16 for the register maps
  bool constructible;                     // has `__new__(value)` and `int_value`

  const EnumVariant* find(std::uint32_t value) const {
    for (const auto& v : variants) {
      if (v.value == value) return &v;
    }
    return nullptr;
  }
  std::string_view name_of(std::uint32_t value) const {
    const EnumVariant* v = find(value);
    return v ? v->name : std::string_view{};
  }
  // A number that is no variant's is a breakdown: "Invalid value for enum <Class>".
  std::uint16_t checked(std::uint32_t value) const {
    if (!find(value)) breakdown(std::string("Invalid value for enum ") + std::string(class_name));
    return static_cast<std::uint16_t>(value);
  }
};

// Specialise for each C++ enum: `static constexpr const EnumTable& table = ...;`
template <class E>
struct EnumTraits;

template <class E>
const EnumTable& enum_table() {
  return EnumTraits<E>::table();
}

// The plain variant name ("Orvik", "Baud460800") used in log records and error texts.
template <class E>
std::string_view enum_name(E value) {
  return enum_table<E>().name_of(static_cast<std::uint32_t>(value));
}

template <class E>
std::optional<E> enum_from(std::uint32_t value) {
  if (!enum_table<E>().find(value)) return std::nullopt;
  return static_cast<E>(value);
}

// Converts a number to the enum or breaks down with "Invalid value for enum <Class>".
template <class E>
E enum_checked(std::uint32_t value) {
  return static_cast<E>(enum_table<E>().checked(value));
}

}  // namespace vexa
