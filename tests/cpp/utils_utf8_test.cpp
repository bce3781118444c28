// Lossy UTF-8: valid text unchanged, each maximal invalid subpart one U+FFFD.
#include "utils/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::utils {
namespace {

std::string lossy(std::string_view bytes) {
  std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
  return from_utf8_lossy(v);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},  // two- and four-byte sequences kept
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},  // truncated at the end
      {"\xF0\x9F\x98"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                                                     // one replacement for the whole prefix
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong lead: each byte alone
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate is no code point
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xE2\x82"
       "\xE2\x82\xAC",
       "\xEF\xBF\xBD\xE2\x82\xAC"},
      {std::string_view("\0z", 2), std::string_view("\0z", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vexa::utils
