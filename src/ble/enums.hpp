// Adapter and connection states that the BLE callbacks report as plain numbers.
#pragma once

#include <cstdint>

#include "utils/enum_table.hpp"

namespace vexa::ble {

// Callbacks report these states as plain numbers, so changing a value here changes what user code
// receives.
enum class CentralAdapterState : std::uint8_t { Unknown = 0, PoweredOn = 1, PoweredOff = 2 };

enum class ConnectionState : std::uint8_t {
  Connecting = 0,
  Connected = 1,
  Disconnecting = 2,
  Disconnected = 3,
};

// Kept in step with the enum by hand: a state added above needs its own entry here.
inline constexpr EnumVariant kCentralAdapterStateVariants[] = {
    VEXA_VARIANT(CentralAdapterState, Unknown),
    VEXA_VARIANT(CentralAdapterState, PoweredOn),
    VEXA_VARIANT(CentralAdapterState, PoweredOff),
};
inline constexpr EnumVariant kConnectionStateVariants[] = {
    VEXA_VARIANT(ConnectionState, Connecting),
    VEXA_VARIANT(ConnectionState, Connected),
    VEXA_VARIANT(ConnectionState, Disconnecting),
    VEXA_VARIANT(ConnectionState, Disconnected),
};

// Being inline, each table is one object shared by all translation units, with static storage, so
// the references returned by the traits below stay valid.
inline constexpr EnumTable kCentralAdapterStateTable{"CentralAdapterState", kCentralAdapterStateVariants, 8, true};
inline constexpr EnumTable kConnectionStateTable{"ConnectionState", kConnectionStateVariants, 8, true};

}  // namespace vexa::ble

// Specialized outside `vexa::ble` because a template can only be specialized from a namespace that
// encloses it.
template <>
struct vexa::EnumTraits<vexa::ble::CentralAdapterState> {
  static const EnumTable& table() { return ble::kCentralAdapterStateTable; }
};
template <>
struct vexa::EnumTraits<vexa::ble::ConnectionState> {
  static const EnumTable& table() { return ble::kConnectionStateTable; }
};
