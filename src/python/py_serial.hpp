// PySerialStream, and the serial-stream steps that every class owning a serial port shares (the
// start of the data stream, the write, the conversion of the bytes written); the USB port listing.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "proto/msg_parser.hpp"
#include "python/classes.hpp"
#include "python/rows.hpp"
#include "serial/serial_stream.hpp"

namespace vexa::py {

Class<serial::SerialStreamHandle>& serial_stream_class();

// Adds available_usb_ports(vid, pid): the JSON bytes of the USB serial ports with those ids.
void add_serial_functions(PyObject* module);

// A copy of the core parser of the MessageParser `py_parser`, taken under its exclusive borrow
// (RuntimeError "Already borrowed" while Python code elsewhere holds it). As a row parameter:
// Arg<"py_parser", &parser_copy>.
proto::MessageParser parser_copy(PyObject* py_parser);

// The start of a data stream: its place among the handle's writes taken at the call, the port
// opened on a worker, then the parser's dispatch task and the read loop. Resolves to () or raises
// RuntimeError "Failed to open serial port: ...".
OnWorker<void> serial_data_stream(serial::SerialStreamHandle handle, proto::MessageParser parser);

// A write through the handle (see serial::write_data_async): its place among the handle's writes
// and starts is taken when this is called. Resolves to (), or raises the RuntimeError of the start
// it was called after when that start could not open the port and no other port is open.
asio::awaitable<Result<void>> write_data(serial::SerialStreamHandle handle, std::vector<std::uint8_t> data);

// Bytes to write: bytes, bytearray or any other sequence of integers 0 to 255, but not a str.
// As a row parameter: Arg<"data", &to_byte_values>.
std::vector<std::uint8_t> to_byte_values(PyObject* obj);

}  // namespace vexa::py
