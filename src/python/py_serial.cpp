#include "python/py_serial.hpp"

#include <array>
#include <string>
#include <utility>

#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/errors.hpp"
#include "python/module.hpp"
#include "python/py_msg_parser.hpp"
#include "serial/usb_ports.hpp"

namespace vexa::py {

namespace {

PyObject* stream_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 2> params{{{"port_name"}, {"baudrate"}}};
    auto [name_obj, baud_obj] = parse("PySerialStream.__new__()", params, args, kwargs);
    std::string port_name = arg(name_obj, "port_name", to_text);
    const auto baudrate = arg(baud_obj, "baudrate", to_int<std::uint32_t>);
    return serial_stream_class().make(serial::SerialStreamHandle::make(std::move(port_name), baudrate), type);
  });
}

// Each method borrows `self` only to copy the handle (the operation keeps its own reference to the
// writer slot), not through the operation's first stretch, whose log records may reach Python
// code that uses the object too.
PyObject* write_data(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 1> params{{{"data"}}};
    auto [data_obj] = parse("PySerialStream.write_data()", params, args, kwargs);
    auto data = to_byte_values(data_obj, "data");
    const serial::SerialStreamHandle handle = *serial_stream_class().borrow_shared(self);
    return write_data_future(handle, std::move(data));
  });
}

PyObject* start_data_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 1> params{{{"py_parser"}}};
    auto [parser_obj] = parse("PySerialStream.start_data_stream()", params, args, kwargs);
    const serial::SerialStreamHandle handle = *serial_stream_class().borrow_shared(self);
    return serial_data_stream_future(handle, parser_obj);
  });
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

ClassSpec stream_spec() {
  ClassSpec spec;
  spec.name = "PySerialStream";
  spec.text_signature = "(port_name, baudrate)";
  spec.basicsize = Class<serial::SerialStreamHandle>::basicsize();
  spec.dealloc = &Class<serial::SerialStreamHandle>::dealloc;
  spec.slots = {{Py_tp_new, reinterpret_cast<void*>(&stream_new)}};
  spec.methods = {
      {"write_data", as_cfunction(&write_data), METH_VARARGS | METH_KEYWORDS, "write_data($self, data)\n--\n\n"},
      {"start_data_stream", as_cfunction(&start_data_stream), METH_VARARGS | METH_KEYWORDS,
       "start_data_stream($self, py_parser)\n--\n\n"},
  };
  return spec;
}

// Synchronous, on the calling thread: listing ports reads sysfs, which does not block for long.
PyObject* available_usb_ports(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 2> params{{{"vid"}, {"pid"}}};
    auto [vid_obj, pid_obj] = parse("available_usb_ports()", params, args, kwargs);
    const auto vid = arg(vid_obj, "vid", to_int<std::uint16_t>);
    const auto pid = arg(pid_obj, "pid", to_int<std::uint16_t>);
    const std::string json = serial::available_usb_ports_json(vid, pid);
    return Ref::check(PyBytes_FromStringAndSize(json.data(), static_cast<Py_ssize_t>(json.size()))).release();
  });
}

PyMethodDef available_usb_ports_def{"available_usb_ports", as_cfunction(&available_usb_ports),
                                    METH_VARARGS | METH_KEYWORDS, "available_usb_ports(vid, pid)\n--\n\n"};

}  // namespace

void add_serial_functions(PyObject* module) { add_function(module, &available_usb_ports_def); }

Class<serial::SerialStreamHandle>& serial_stream_class() {
  static auto* cls = new Class<serial::SerialStreamHandle>(&stream_spec);
  return *cls;
}

PyObject* serial_data_stream_future(const serial::SerialStreamHandle& handle, PyObject* py_parser) {
  // Copied under the borrow, which ends with this call: the read loop owns its copy alone.
  proto::MessageParser parser = arg(py_parser, "py_parser", [](PyObject* o) {
    return proto::MessageParser(*message_parser_class().borrow_exclusive(o));
  });
  // The open may block in the kernel: the start begins on a worker. The dispatch task starts
  // once the port is open, so a refused open leaves nothing behind.
  return spawn(serial::start_data_stream_serial_async(std::move(parser), handle.port_name, handle.writer,
                                                      handle.baudrate, &start_message_dispatch),
               StartOn::Worker);
}

PyObject* write_data_future(const serial::SerialStreamHandle& handle, std::vector<std::uint8_t> data) {
  return spawn(serial::write_data_async(handle.writer, std::move(data)));
}

std::vector<std::uint8_t> to_byte_values(PyObject* obj, const char* name) {
  return arg(obj, name, [](PyObject* o) {
    if (PyBytes_Check(o)) return to_bytes(o);
    if (PyByteArray_Check(o)) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(o));
      return std::vector<std::uint8_t>(p, p + PyByteArray_Size(o));
    }
    return to_int_list<std::uint8_t>(o);
  });
}

}  // namespace vexa::py
