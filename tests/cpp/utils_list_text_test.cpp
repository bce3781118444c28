// utils::list_text: lists as log and record texts show them.
#include "utils/list_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Registers = std::vector<std::uint16_t>;

TEST(UtilsListText, Numbers) {
  EXPECT_EQ(vexa::utils::list_text(Registers{}), "[]");
  EXPECT_EQ(vexa::utils::list_text(Registers{7}), "[7]");
  // 65535 is the largest 16-bit unsigned value; read as signed it would show as -1.
  EXPECT_EQ(vexa::utils::list_text(Registers{1, 2, 65535}), "[1, 2, 65535]");
  EXPECT_EQ(vexa::utils::list_text(std::vector<std::int16_t>{-1, 0}), "[-1, 0]");
}

TEST(UtilsListText, EachElementByItsRenderer) {
  const std::vector<std::string> texts{"a", ""};
  // The quotes come from the renderer, the brackets and separators from list_text, so an empty
  // element still shows as a quoted pair.
  EXPECT_EQ(vexa::utils::list_text(texts, [](const std::string& t) { return "\"" + t + "\""; }), "[\"a\", \"\"]");
}

}  // namespace
