// PyTutelDevice: a kit (USB dongle and sensor) behind one serial port; each request method frames
// one request and writes it, and the port's replies reach Python through a started data stream.
#pragma once

#include "python/classes.hpp"
#include "serial/serial_stream.hpp"

namespace vexa::py {

Class<serial::SerialStreamHandle>& tutel_device_class();

}  // namespace vexa::py
