// PySerialStream, and the serial-stream steps that every class owning a serial port shares: the
// start of the data stream, the write, and the conversion of the bytes written; the USB port
// listing.
#pragma once

#include <cstdint>
#include <vector>

#include "python/classes.hpp"
#include "serial/serial_stream.hpp"

namespace vexa::py {

Class<serial::SerialStreamHandle>& serial_stream_class();

// Adds available_usb_ports(vid, pid): the JSON bytes of the USB serial ports with those ids.
void add_serial_functions(PyObject* module);

// The body of start_data_stream(py_parser): copies the MessageParser held by `py_parser` (borrowed
// exclusively for the call; its errors name "py_parser") and returns the awaitable of the start:
// the port opened on a worker, then the parser's dispatch task and the read loop. The awaitable
// resolves to () or raises RuntimeError "Failed to open serial port: ...". Throws ErrorSet.
PyObject* serial_data_stream_future(const serial::SerialStreamHandle& handle, PyObject* py_parser);

// The awaitable of a write through `handle` (see serial::write_data_async): resolves to (); its
// place among the handle's writes is taken by this call.
PyObject* write_data_future(const serial::SerialStreamHandle& handle, std::vector<std::uint8_t> data);

// Bytes to write: bytes, bytearray or any other sequence of integers 0 to 255, but not a str.
// Throws ErrorSet (TypeError, OverflowError) prefixed with the argument's name.
std::vector<std::uint8_t> to_byte_values(PyObject* obj, const char* name);

}  // namespace vexa::py
