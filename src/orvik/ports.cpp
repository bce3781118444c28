/*
 * Filters the serial ports found through a lister down to those whose USB ids are in a fixed
 * table, and returns their names as JSON.
 */
#include "orvik/ports.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "serial/usb_ports.hpp"
#include "utils/log_targets.hpp"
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
  // Both ids must be present before they are dereferenced; the pair then has to match as a whole,
  // so 0x0403 with 0x2303 is refused.
  if (!port.vid || !port.pid) return false;
  return std::ranges::find(kSupportedAdapters, std::pair{*port.vid, *port.pid}) != kSupportedAdapters.end();
}

}  // namespace

std::string available_ports_json(serial::PortLister& lister) {
  std::vector<serial::PortInfo> supported_ports;
  for (auto& port : serial::list_usb_serial_ports(lister)) {
    VEXA_LOG(log::Level::Trace, log_target::kSerialPort, "Checking port: " + serial::port_debug_text(port));
    // The move empties the entry, so the trace record above has to come first.
    if (supported(port)) supported_ports.push_back(std::move(port));
  }
  return serial::port_names_json(supported_ports);
}

std::string available_ports_json() {
  auto lister = serial::make_port_lister();
  return available_ports_json(*lister);
}

}  // namespace vexa::orvik
