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

// How often a hand may send the transfer back to offset 0 (it refused the image, most likely) and
// be served from the start again.
inline constexpr int kDfuFreshStarts = 3;

// The transfers a hand has begun at offset 0. The hand chooses every offset, but one that keeps
// refusing would be sent the image forever: when it asks for the start once more than it may, the
// upgrade is given up.
class DfuFreshStarts {
 public:
  // Counts a transfer about to begin at offset 0; false when it is one fresh start too many.
  bool allow() {
    if (!started_) {
      started_ = true;
      return true;
    }
    return ++fresh_ <= kDfuFreshStarts;
  }

 private:
  bool started_ = false;
  int fresh_ = 0;
};

// Second-generation hands: 0xA5 command frames. Start driven by the Device Info frame that
// start_dfu has written.
asio::awaitable<DfuState> run_command_frames(DfuSession& session);

// First-generation hands: protobuf messages in hand frames. Start driven by the enter-OTA request
// that start_dfu has written.
asio::awaitable<DfuState> run_protobuf(DfuSession& session);

}  // namespace vexa::orvik
