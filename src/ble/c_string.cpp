// Texts handed to C callers and their release.
#include "ble/c_string.hpp"

#include <cstdlib>
#include <cstring>

namespace vexa::ble {

extern "C" void free_string(char* text) {
  if (text == nullptr) return;
  // Clearing the first byte makes a use after free read an empty text rather than stale data.
  text[0] = '\0';
  std::free(text);
}

char* alloc_c_string(std::string_view text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace vexa::ble
