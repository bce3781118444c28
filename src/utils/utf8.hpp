// Bytes that should be UTF-8 made into text, every invalid sequence replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vexa::utils {

// Each maximal prefix of a valid sequence that cannot be completed becomes one U+FFFD, as in
// the Unicode standard's recommended practice ("\xF0\x9F\x92" gives one, "\xC0\x80" two).
std::string from_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace vexa::utils
