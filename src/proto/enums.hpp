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

inline constexpr EnumVariant kMsgTypeVariants[] = {
    VEXA_VARIANT(MsgType, Pellow),     VEXA_VARIANT(MsgType, Quorin), VEXA_VARIANT(MsgType, Tarsel),
    VEXA_VARIANT(MsgType, TarselV1_5), VEXA_VARIANT(MsgType, Brisel), VEXA_VARIANT(MsgType, BriselV2),
    VEXA_VARIANT(MsgType, Dunmar),     VEXA_VARIANT(MsgType, Fenli),  VEXA_VARIANT(MsgType, ZUV),
    VEXA_VARIANT(MsgType, Gosta),      VEXA_VARIANT(MsgType, Orvik),  VEXA_VARIANT(MsgType, Halvec),
    VEXA_VARIANT(MsgType, Tutel),      VEXA_VARIANT(MsgType, Nessa),  VEXA_VARIANT(MsgType, Sorvan),
    VEXA_VARIANT(MsgType, Ilvo),
};

inline constexpr EnumTable kMsgTypeTable{"MsgType", kMsgTypeVariants, 8, true};

}  // namespace vexa::proto

template <>
struct vexa::EnumTraits<vexa::proto::MsgType> {
  static const EnumTable& table() { return proto::kMsgTypeTable; }
};
