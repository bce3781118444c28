// The serial ports that carry one of the USB adapters the hand ships with.
#pragma once

#include <string>

#include "serial/port_list.hpp"

namespace vexa::orvik {

// Compact JSON array of {"port_name": ...}, one per supported adapter, in the lister's order;
// "[]" when enumeration fails.
std::string available_ports_json(serial::PortLister& lister);
std::string available_ports_json();

}  // namespace vexa::orvik
