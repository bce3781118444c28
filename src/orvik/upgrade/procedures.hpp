// The two upgrade procedures. Each runs in the upgrade's one task: it reads the hand's answers,
// handles them in order, writes the next request, and returns the final state once the upgrade
// has ended (the caller closes the port and reports it).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>

#include "orvik/enums.hpp"
#include "orvik/upgrade/session.hpp"

namespace vexa::orvik {

// The Exit Upgrade code of a command-frame upgrade given up: after a refused Start Upgrade and
// after any failure on the way.
inline constexpr std::uint8_t kExitAbortCode = 4;

// Second-generation hands: 0xA5 command frames. Start driven by the Device Info frame that
// start_dfu has written.
asio::awaitable<DfuState> run_command_frames(DfuSession& session);

// First-generation hands: protobuf messages in hand frames. Start driven by the enter-OTA request
// that start_dfu has written.
asio::awaitable<DfuState> run_protobuf(DfuSession& session);

}  // namespace vexa::orvik
