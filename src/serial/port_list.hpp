// Listing of the machine's serial ports with their USB identity, behind a small interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.hpp"

namespace vexa::serial {

struct PortInfo {
  std::string name;
  // Set for USB ports only.
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  std::string serial_number;
  std::string manufacturer;
  std::string product;

  friend bool operator==(const PortInfo&, const PortInfo&) = default;
};

class PortLister {
 public:
  virtual ~PortLister() = default;
  virtual Result<std::vector<PortInfo>> list() = 0;
};

// The platform's lister (libserialport underneath).
std::unique_ptr<PortLister> make_port_lister();

// Ports of the platform's lister, in its order.
Result<std::vector<PortInfo>> list_ports();

}  // namespace vexa::serial
