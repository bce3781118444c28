#include "orvik/ports.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "orvik/records.hpp"
#include "serial/usb_ports.hpp"
#include "utils/logging.hpp"

namespace vexa::orvik {

namespace {

// (vendor id, product id) of the supported USB-to-serial adapters.
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 3> kSupportedAdapters{{
    {0x0403, 0x6001},
    {0x0403, 0x6015},
    {0x067B, 0x2303},
}};

bool supported(const serial::PortInfo& port) {
  if (!port.vid || !port.pid) return false;
  return std::ranges::find(kSupportedAdapters, std::pair{*port.vid, *port.pid}) != kSupportedAdapters.end();
}

}  // namespace

std::string available_ports_json(serial::PortLister& lister) {
  std::string json;
  json.reserve(128);
  json += '[';
  bool first = true;
  for (const auto& port : serial::list_usb_serial_ports(lister)) {
    VEXA_LOG(log::Level::Trace, serial::kPortLogTarget, "Checking port: " + serial::port_debug_text(port));
    if (!supported(port)) continue;
    if (!first) json += ',';
    first = false;
    json += "{\"port_name\":" + json_string(port.name) + "}";
  }
  json += ']';
  return json;
}

std::string available_ports_json() {
  auto lister = serial::make_port_lister();
  return available_ports_json(*lister);
}

}  // namespace vexa::orvik
