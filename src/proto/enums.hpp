// The device-family code that picks a frame parser's header and names the JSON family key.
#pragma once

#include <cstdint>

#include "utils/enum_table.hpp"

namespace vexa::proto {

// Declaration order is the order Python lists the variants in; it is not numeric (Dunmar
// came late to the family list and kept its old number), and 14 was never assigned.
enum class MsgType : std::uint8_t {
  Pellow = 0,
  Quorin = 1,
  Tarsel = 3,
  TarselV1_5 = 4,
  Brisel = 5,
  BriselV2 = 6,
  Dunmar = 2,
  Fenli = 7,
  ZUV = 8,
  Gosta = 9,
  Orvik = 10,
  Halvec = 11,
  Tutel = 12,
  Nessa = 13,
  Sorvan = 15,
  Ilvo = 16,
};

#define VEXA_VARIANT(name) ::vexa::EnumVariant{#name, static_cast<std::uint16_t>(MsgType::name)}
inline constexpr EnumVariant kMsgTypeVariants[] = {
    VEXA_VARIANT(Pellow), VEXA_VARIANT(Quorin), VEXA_VARIANT(Tarsel), VEXA_VARIANT(TarselV1_5),
    VEXA_VARIANT(Brisel), VEXA_VARIANT(BriselV2), VEXA_VARIANT(Dunmar), VEXA_VARIANT(Fenli),
    VEXA_VARIANT(ZUV),    VEXA_VARIANT(Gosta),    VEXA_VARIANT(Orvik),  VEXA_VARIANT(Halvec),
    VEXA_VARIANT(Tutel),  VEXA_VARIANT(Nessa),    VEXA_VARIANT(Sorvan), VEXA_VARIANT(Ilvo),
};
#undef VEXA_VARIANT

inline constexpr EnumTable kMsgTypeTable{"MsgType", kMsgTypeVariants, 8, true};

}  // namespace vexa::proto

template <>
struct vexa::EnumTraits<vexa::proto::MsgType> {
  static const EnumTable& table() { return proto::kMsgTypeTable; }
};
