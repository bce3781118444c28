// The machine's USB serial ports, for callers that never fail over an enumeration error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "serial/port_list.hpp"
#include "utils/log_targets.hpp"

namespace vexa::serial {

// The USB ports of `lister` in its order, logged at Debug as "usb ports: ..."; an enumeration
// error is logged at Warn ("Error getting available ports: ...") and gives an empty list.
std::vector<PortInfo> list_usb_serial_ports(PortLister& lister);
std::vector<PortInfo> list_usb_serial_ports();

// {name: "/dev/ttyUSB0", vid: 0x0403, pid: 0x6001, ...}: the form log records show a port in.
std::string port_debug_text(const PortInfo& port);
// [{name: ...}, {name: ...}]: a list of ports in that form.
std::string ports_debug_text(std::span<const PortInfo> ports);

// [{"port_name":"/dev/ttyUSB0"},...]: compact JSON of the ports' names, in order; "[]" for none.
std::string port_names_json(std::span<const PortInfo> ports);

// The USB ports of `lister` whose vendor id is `vid` and product id `pid` (both must match), as
// port_names_json; logs them at Info as "Available USB ports: [...]".
std::string available_usb_ports_json(PortLister& lister, std::uint16_t vid, std::uint16_t pid);
std::string available_usb_ports_json(std::uint16_t vid, std::uint16_t pid);

}  // namespace vexa::serial
