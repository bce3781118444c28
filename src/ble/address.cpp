#include "ble/address.hpp"

namespace vexa::ble {

std::string address_text(const MacAddress& address) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(17);
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kDigits[address[i] >> 4]);
    out.push_back(kDigits[address[i] & 0xF]);
  }
  return out;
}

}  // namespace vexa::ble
