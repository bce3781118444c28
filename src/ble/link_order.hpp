// The order of one peripheral's connection states: its connects and disconnects run one after the
// other in the order they were called, and a connect's last look at the link is reported in the
// same order as the listener's report of a link that went down.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "ble/address.hpp"
#include "utils/async_mutex.hpp"

namespace vexa::ble {

// A connect's or disconnect's place in its peripheral's line, taken when the call is made, on the
// caller's thread. None for an id that is no address: such a call breaks down before it would wait.
using CallTurn = std::optional<utils::AsyncMutex::Ticket>;
CallTurn take_call_turn(const std::string& id);

// Held by a connect while it looks at the link and reports what it found, and by the listener
// while it reports the link going down.
utils::AsyncMutex& report_order(const MacAddress& address);

// The listener's report of a link that went down: never inside a connect's look and report.
asio::awaitable<void> report_link_down(MacAddress address);

}  // namespace vexa::ble
