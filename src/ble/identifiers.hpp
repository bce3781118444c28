// The Bluetooth identifiers the central looks for: the devices' services and data
// characteristics, and the standard battery and device-information characteristics.
#pragma once

#include <algorithm>
#include <array>
#include <span>

#include "ble/uuid.hpp"

namespace vexa::ble {

// The services in which connect looks for the RX and TX characteristics.
inline constexpr std::array<Uuid, 4> kDeviceServices = {
    uuid_literal("0d740001-d26f-4dbb-95e8-a4f5c55c57a9"),
    uuid_literal("4de5a20c-0001-ae0b-bf63-0242ac130002"),
    uuid_literal("4de50001-a20c-ae0c-bf63-0242ac130002"),
    uuid_literal("4de50001-a20c-ae01-bf63-0242ac130002"),
};

// Characteristics whose notifications are received data, whichever service holds them.
inline constexpr std::array<Uuid, 4> kDataCharacteristics = {
    uuid_literal("4de50003-a20c-ae01-bf63-0242ac130002"),
    uuid_literal("4de50003-a20c-ae0c-bf63-0242ac130002"),
    uuid_literal("4de5a20c-0003-ae0b-bf63-0242ac130002"),
    uuid_literal("0d740003-d26f-4dbb-95e8-a4f5c55c57a9"),
};

inline constexpr Uuid kBatteryLevel = Uuid::from_u16(0x2A19);

inline bool is_one_of(const Uuid& uuid, std::span<const Uuid> set) {
  return std::find(set.begin(), set.end(), uuid) != set.end();
}

}  // namespace vexa::ble
