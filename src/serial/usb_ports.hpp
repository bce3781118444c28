// The machine's USB serial ports, for callers that never fail over an enumeration error.
#pragma once

#include <string>
#include <vector>

#include "serial/log_target.hpp"
#include "serial/port_list.hpp"

namespace vexa::serial {

// The USB ports of `lister` in its order, logged at Debug as "usb ports: ..."; an enumeration
// error is logged at Info ("Error getting available ports: ...") and gives an empty list.
std::vector<PortInfo> list_usb_serial_ports(PortLister& lister);
std::vector<PortInfo> list_usb_serial_ports();

// {name: "/dev/ttyUSB0", vid: 0x0403, pid: 0x6001, ...}: the form log records show a port in.
std::string port_debug_text(const PortInfo& port);

}  // namespace vexa::serial
