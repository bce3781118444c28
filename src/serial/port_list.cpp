/*
 * Asks libserialport for the ports afresh on each call and copies every entry into a PortInfo that
 * owns its strings, so results outlive the library's list.
 */
#include "serial/port_list.hpp"

#include <libserialport.h>

namespace vexa::serial {

namespace {

std::string text_or_empty(const char* text) { return text ? std::string(text) : std::string(); }

std::string last_error_text() {
  char* message = sp_last_error_message();
  // Copied before the library's message is freed; a null or empty one yields the fixed text below.
  std::string text = text_or_empty(message);
  sp_free_error_message(message);
  return text.empty() ? std::string("port enumeration failed") : text;
}

class LibSerialPortLister final : public PortLister {
 public:
  Result<std::vector<PortInfo>> list() override {
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) return fail(last_error_text());
    std::vector<PortInfo> result;
    // The array ends with a null pointer, so a machine without ports gives an empty result, not an
    // error.
    for (sp_port** p = ports; *p; ++p) {
      PortInfo info;
      info.name = text_or_empty(sp_get_port_name(*p));
      if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
        int vid = 0;
        int pid = 0;
        // If this lookup fails, both ids stay unset and the port is still listed.
        if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
          info.vid = static_cast<std::uint16_t>(vid);
          info.pid = static_cast<std::uint16_t>(pid);
        }
        info.serial_number = text_or_empty(sp_get_port_usb_serial(*p));
        info.manufacturer = text_or_empty(sp_get_port_usb_manufacturer(*p));
        info.product = text_or_empty(sp_get_port_usb_product(*p));
      }
      result.push_back(std::move(info));
    }
    // Frees the ports too, hence only after the loop has copied their text.
    sp_free_port_list(ports);
    return result;
  }
};

}  // namespace

std::unique_ptr<PortLister> make_port_lister() { return std::make_unique<LibSerialPortLister>(); }

Result<std::vector<PortInfo>> list_ports() { return make_port_lister()->list(); }

}  // namespace vexa::serial
