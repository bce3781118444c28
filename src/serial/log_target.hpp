// The log target of the serial facility's records: opening, reading, listing.
#pragma once

#include <string_view>

namespace vexa::serial {

inline constexpr std::string_view kPortLogTarget = "vexa_device_sdk::serial::serialport";

}  // namespace vexa::serial
