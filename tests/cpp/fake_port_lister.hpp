// A port lister that answers what the test sets, and a USB port entry to set.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "serial/port_list.hpp"

namespace vexa::test {

class FakeLister final : public serial::PortLister {
 public:
  Result<std::vector<serial::PortInfo>> ports;
  Result<std::vector<serial::PortInfo>> list() override { return ports; }
};

inline serial::PortInfo usb(std::string name, std::uint16_t vid, std::uint16_t pid) {
  serial::PortInfo p;
  p.name = std::move(name);
  p.vid = vid;
  p.pid = pid;
  return p;
}

inline serial::PortInfo native(std::string name) {
  serial::PortInfo p;
  p.name = std::move(name);
  return p;
}

}  // namespace vexa::test
