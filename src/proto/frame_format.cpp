/*
 * Maps a message type to the header layout its parser searches for and measures frames by. Orvik
 * has its own prefix; every other type shares a four-byte start and differs in the tail, version
 * and header length.
 */
#include "proto/frame_format.hpp"

namespace vexa::proto {

namespace {

constexpr std::uint8_t kQ = 'Q', kX = 'X', kV = 'V', kT = 'T';

FrameLayout qxvt(std::initializer_list<std::uint8_t> tail, std::uint8_t version, std::uint8_t header_len) {
  FrameLayout layout;
  layout.prefix_bytes = {kQ, kX, kV, kT};
  std::size_t n = 4;
  // The prefix array holds seven bytes, so a tail may have at most three.
  for (std::uint8_t b : tail) layout.prefix_bytes[n++] = b;
  layout.prefix_len = static_cast<std::uint8_t>(n);
  layout.header_version = version;
  layout.header_len = header_len;
  return layout;
}

}  // namespace

FrameLayout frame_layout(MsgType type) {
  const auto t = static_cast<std::uint8_t>(type);
  switch (type) {
    case MsgType::Pellow: return qxvt({0x00, 0x00}, 0, 0);
    case MsgType::Quorin:
    case MsgType::Tarsel:
    case MsgType::TarselV1_5:
    case MsgType::Brisel:
    case MsgType::BriselV2: return qxvt({0x01, t}, 1, 8);
    case MsgType::Halvec:
    // 11 is six prefix bytes, two length bytes, source, destination and one last byte.
    case MsgType::Tutel: return qxvt({0x02, t}, 2, 11);
    case MsgType::Orvik: {
      FrameLayout layout;
      layout.prefix_bytes = {'Z', 'm', 'V', 'L'};
      layout.prefix_len = 4;
      layout.header_version = 0;
      layout.header_len = 8;
      return layout;
    }
    case MsgType::Dunmar:
    case MsgType::Fenli:
    case MsgType::ZUV:
    case MsgType::Gosta:
    case MsgType::Nessa:
    case MsgType::Sorvan:
    case MsgType::Ilvo: break;
  }
  // The extra prefix byte makes the header 12 long instead of 11.
  return qxvt({0x02, t, 0x01}, 2, 12);
}

}  // namespace vexa::proto
