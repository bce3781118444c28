// The bridge from the log facade to Python's `logging`.
#pragma once

namespace vexa::py {

// Imports `logging`, installs the bridge as the facade's sink and lets records up to Debug
// through. Installing it again is harmless. A failed import breaks down.
void install_logging_bridge();

}  // namespace vexa::py
