/*
 * Narrows what a PortLister enumerates to USB ports and renders ports as log text or as JSON. The
 * JSON query goes through the same filtered listing, so a Debug or Warn record precedes its own
 * Info record of the matches. An enumeration failure ends here as a log record and an empty list,
 * which the query turns into "[]".
 */
#include "serial/usb_ports.hpp"

#include <cstdio>

#include "utils/log_targets.hpp"
#include "utils/logging.hpp"
#include "wire/text.hpp"

namespace vexa::serial {

namespace {

// "0x", four digits and the terminating null take 7 of the 8 bytes, and a 16-bit value never needs
// a fifth digit: 1027 gives "0x0403".
std::string hex16(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string port_debug_text(const PortInfo& port) {
  std::string text = "{name: " + quoted(port.name);
  if (port.vid) text += ", vid: " + hex16(*port.vid);
  if (port.pid) text += ", pid: " + hex16(*port.pid);
  text += ", serial_number: " + quoted(port.serial_number) + ", manufacturer: " + quoted(port.manufacturer) +
          ", product: " + quoted(port.product) + "}";
  return text;
}

std::vector<PortInfo> list_usb_serial_ports(PortLister& lister) {
  auto ports = lister.list();
  if (!ports) {
    // Warn, not Info: the caller sees only an empty list, so the cause must be visible here.
    VEXA_LOG(log::Level::Warn, log_target::kSerialPort, "Error getting available ports: " + ports.error().message);
    return {};
  }
  std::vector<PortInfo> usb;
  for (auto& port : *ports) {
    // Both ids must be present; a port with only one of them is dropped.
    if (port.vid && port.pid) usb.push_back(std::move(port));
  }
  VEXA_LOG(log::Level::Debug, log_target::kSerialPort, "usb ports: " + ports_debug_text(usb));
  return usb;
}

std::vector<PortInfo> list_usb_serial_ports() {
  auto lister = make_port_lister();
  return list_usb_serial_ports(*lister);
}

std::string ports_debug_text(std::span<const PortInfo> ports) {
  std::string text = "[";
  for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + port_debug_text(ports[i]);
  return text + "]";
}

std::string port_names_json(std::span<const PortInfo> ports) {
  std::string json = "[";
  for (const auto& port : ports) {
    // Anything longer than the opening bracket means an entry is already in, so a comma goes
    // first.
    if (json.size() > 1) json += ',';
    json += "{\"port_name\":";
    wire::append_json_string(json, port.name);
    json += '}';
  }
  return json + "]";
}

std::string available_usb_ports_json(PortLister& lister, std::uint16_t vid, std::uint16_t pid) {
  std::vector<PortInfo> matching;
  for (auto& port : list_usb_serial_ports(lister)) {
    // The list looped over is a temporary that lives until the loop ends, so its entries can be
    // moved out.
    if (port.vid == vid && port.pid == pid) matching.push_back(std::move(port));
  }
  VEXA_LOG(log::Level::Info, log_target::kSerialPort, "Available USB ports: " + ports_debug_text(matching));
  return port_names_json(matching);
}

std::string available_usb_ports_json(std::uint16_t vid, std::uint16_t pid) {
  auto lister = make_port_lister();
  return available_usb_ports_json(*lister, vid, pid);
}

}  // namespace vexa::serial
