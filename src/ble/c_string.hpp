// Texts handed to C callers, and their release under the plain exported name free_string.
#pragma once

#include <string_view>

namespace vexa::ble {

// Takes back a text made by alloc_c_string. Exported under this plain name for C callers; a
// null pointer does nothing. A pointer from elsewhere, or one freed before, is not allowed.
extern "C" __attribute__((visibility("default"))) void free_string(char* text);

// A NUL-terminated copy of `text` on the process heap, for handing to C code, which gives it
// back through free_string. Returns nullptr if the heap is exhausted.
char* alloc_c_string(std::string_view text);

}  // namespace vexa::ble
