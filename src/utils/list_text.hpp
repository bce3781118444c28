// Lists as log and record texts show them: "[1, 2, 3]", each element rendered by `render`
// (std::to_string by default).
#pragma once

#include <string>

namespace vexa::utils {

template <class Range, class Render>
std::string list_text(const Range& values, Render render) {
  std::string text = "[";
  bool first = true;
  for (const auto& v : values) {
    if (!first) text += ", ";
    first = false;
    text += render(v);
  }
  return text + "]";
}

template <class Range>
std::string list_text(const Range& values) {
  return list_text(values, [](const auto& v) { return std::to_string(v); });
}

}  // namespace vexa::utils
