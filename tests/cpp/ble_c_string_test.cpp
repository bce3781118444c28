// The C text allocation pair.
#include "ble/c_string.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

namespace vexa::ble {
namespace {

TEST(BleCString, FreeStringReturnsAtOnceOnNull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        free_string(nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(BleCString, AllocatedTextIsATerminatedCopyThatFreeStringTakesBack) {
  for (std::string_view text : {std::string_view("AA:BB"), std::string_view("")}) {
    char* c_text = alloc_c_string(text);
    ASSERT_NE(c_text, nullptr);
    EXPECT_EQ(std::strlen(c_text), text.size());
    EXPECT_EQ(std::string_view(c_text), text);
    free_string(c_text);  // leaks or a mismatched free show under AddressSanitizer
  }
}

}  // namespace
}  // namespace vexa::ble
