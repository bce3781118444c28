// The text of an error code, safe to build on a worker while the process exits.
#pragma once

#include <string>
#include <system_error>

namespace vexa::utils {

// The same text as `ec.message()`. Asio's own error categories are function-local statics that
// exit() destroys while the runtimes' workers still run (they are never stopped), and a read
// loop meeting the end of a stream at that moment would call into a destroyed category. Their
// texts are therefore kept here; the standard library's categories are never destroyed, and
// their texts come from them.
std::string error_text(const std::error_code& ec);

}  // namespace vexa::utils
