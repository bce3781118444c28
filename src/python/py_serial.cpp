#include "python/py_serial.hpp"

#include <string>
#include <utility>

#include "python/bridge.hpp"
#include "python/errors.hpp"
#include "python/module.hpp"
#include "python/py_msg_parser.hpp"
#include "serial/usb_ports.hpp"

namespace vexa::py {

namespace {

// Each method borrows `self` only to copy the handle (the operation keeps its own reference to the
// writer slot), not through the operation's first stretch, whose log records may reach Python
// code that uses the object too.
serial::SerialStreamHandle copy_handle(const serial::SerialStreamHandle& handle) { return handle; }

using Stream = Rows<"PySerialStream", &serial_stream_class, &copy_handle>;

ClassSpec serial_stream_spec() {
  ClassSpec spec = Stream::spec();
  // Opens nothing: a port that does not exist is reported by start_data_stream.
  spec.constructor =
      Stream::constructor<&serial::SerialStreamHandle::make, PathText<"port_name">, Int<"baudrate", std::uint32_t>>();
  spec.methods = {
      Stream::method<"write_data", &write_data, Arg<"data", &to_byte_values>>(),
      Stream::method<"start_data_stream", &serial_data_stream, Arg<"py_parser", &parser_copy>>(),
  };
  return spec;
}

// Synchronous, on the calling thread: listing ports reads sysfs, which does not block for long.
PyObject* available_usb_ports(std::uint16_t vid, std::uint16_t pid) {
  const std::string json = serial::available_usb_ports_json(vid, pid);
  return PyBytes_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()));
}

}  // namespace

Class<serial::SerialStreamHandle>& serial_stream_class() {
  static auto* cls = new Class<serial::SerialStreamHandle>(&serial_stream_spec);
  return *cls;
}

void add_serial_functions(PyObject* module) {
  static PyMethodDef def =
      function<"available_usb_ports", &available_usb_ports, Int<"vid", std::uint16_t>, Int<"pid", std::uint16_t>>();
  add_function(module, &def);
}

proto::MessageParser parser_copy(PyObject* py_parser) {
  // Copied under the borrow, which ends with this call: the read loop owns its copy alone.
  return proto::MessageParser(parser_made_here(*message_parser_class().borrow_exclusive(py_parser)));
}

OnWorker<void> serial_data_stream(serial::SerialStreamHandle handle, proto::MessageParser parser) {
  // The open may block in the kernel: the start begins on a worker, its place among the writes
  // taken here, on the calling thread. The dispatch task starts once the port is open, so a
  // refused open leaves nothing behind; a cancelled future calls the start off, which leaves
  // nothing behind either.
  serial::StreamStart start =
      serial::start_data_stream_serial(std::move(parser), std::move(handle.port_name), std::move(handle.writer),
                                       handle.baudrate, &start_message_dispatch);
  return on_worker(std::move(start.operation), std::move(start.call_off));
}

asio::awaitable<Result<void>> write_data(serial::SerialStreamHandle handle, std::vector<std::uint8_t> data) {
  return serial::write_data_async(std::move(handle.writer), std::move(data));
}

std::vector<std::uint8_t> to_byte_values(PyObject* obj) {
  if (PyBytes_Check(obj)) return to_bytes(obj);
  if (PyByteArray_Check(obj)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(obj));
    return std::vector<std::uint8_t>(p, p + PyByteArray_Size(obj));
  }
  return to_int_list<std::uint8_t>(obj);
}

}  // namespace vexa::py
