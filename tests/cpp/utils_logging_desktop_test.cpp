// The console writer's line layout, with and without colour, and how NO_COLOR is read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "utils/logging_desktop.hpp"

namespace vexa::utils {
namespace {

TEST(UtilsConsoleWriter, PlainLineHasNoEscapeCodes) {
  ConsoleWriter w(stdout, false);
  std::string line = w.format(log::Level::Warn, "vexa_device_sdk::utils::runtime", "slow worker");
  // The escape character starts every colour code, so its absence shows that the `false` passed
  // above leaves no codes in the line.
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_NE(line.find("  WARN vexa_device_sdk::utils::runtime: slow worker"), std::string::npos) << line;
  // "slow worker" has 11 characters, so a last match at size minus 11 means the line ends with the
  // message, with no newline after it.
  EXPECT_EQ(line.rfind("slow worker"), line.size() - 11);
}

TEST(UtilsConsoleWriter, ColouredLineCarriesTheSameText) {
  ConsoleWriter w(stdout, true);
  std::string line = w.format(log::Level::Info, "t", "m");
  EXPECT_NE(line.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << line;
  EXPECT_NE(line.find("t:\x1b[0m m"), std::string::npos) << line;
}

// An empty value counts as unset, and so does "\xff\xfe", which is not valid UTF-8; other text,
// even "yes please", turns colour off.
TEST(UtilsConsoleWriter, NoColorMustBeNonEmptyValidText) {
  struct Case {
    const char* value;  // null: unset
    bool colour;
  };
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"yes please", false}, {"\xff\xfe", true}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("NO_COLOR", c.value, 1);
    else
      unsetenv("NO_COLOR");
    EXPECT_EQ(colour_from_environment(), c.colour) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so the variable is removed for whatever runs
  // next.
  unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace vexa::utils
