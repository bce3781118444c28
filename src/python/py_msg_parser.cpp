#include "python/py_msg_parser.hpp"

#include <array>
#include <span>
#include <string>

#include "python/args.hpp"
#include "python/bridge.hpp"
#include "python/callback.hpp"
#include "python/enum_class.hpp"
#include "python/errors.hpp"
#include "tutel/dispatch.hpp"
#include "utils/runtime.hpp"

namespace vexa::py {

namespace {

// The dispatch tasks' way to the message callback.
class CallbackSink final : public tutel::MessageSink {
 public:
  bool wants_messages() override { return msg_resp_callback_set(); }
  void deliver(std::string_view device_id, std::string_view message_json) override {
    call_msg_resp_callback(device_id, message_json);
  }
};

tutel::MessageSink& callback_sink() {
  static auto* sink = new CallbackSink();
  return *sink;
}

asio::awaitable<Result<void>> started() { co_return Result<void>{}; }

PyObject* parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    static constexpr std::array<Param, 2> params{{{"device_id"}, {"msg_type"}}};
    auto [id_obj, type_obj] = parse("MessageParser.__new__()", params, args, kwargs);
    std::string device_id = arg(id_obj, "device_id", to_text);
    auto msg_type = extract_enum<proto::MsgType>(type_obj, "msg_type");
    return message_parser_class().make(proto::message_parser_new(std::move(device_id), msg_type), type);
  });
}

// The bytes are read in place: the object is immutable and the interpreter lock is held.
PyObject* receive_data(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<Param, 1> params{{{"data"}}};
    auto [data_obj] = parse("MessageParser.receive_data()", params, args, kwargs);
    std::span<const std::uint8_t> data = arg(data_obj, "data", [](PyObject* o) {
      if (!PyBytes_Check(o)) raise_cannot_convert(o, "bytes");
      char* p = nullptr;
      Py_ssize_t n = 0;
      if (PyBytes_AsStringAndSize(o, &p, &n) < 0) throw_error_set();
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n));
    });
    auto parser = message_parser_class().borrow_exclusive(self);
    parser->receive_data(data);
    Py_RETURN_NONE;
  });
}

PyObject* start_message_stream(PyObject* self, PyObject* args) {
  return guarded([&] {
    auto parser = message_parser_class().borrow_shared(self);
    return message_stream_future(*parser);
  });
}

template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

ClassSpec parser_spec() {
  ClassSpec spec;
  spec.name = "MessageParser";
  spec.text_signature = "(device_id, msg_type)";
  spec.basicsize = Class<proto::MessageParser>::basicsize();
  spec.dealloc = &Class<proto::MessageParser>::dealloc;
  spec.slots = {{Py_tp_new, reinterpret_cast<void*>(&parser_new)}};
  spec.methods = {
      {"receive_data", as_cfunction(&receive_data), METH_VARARGS | METH_KEYWORDS,
       "receive_data($self, data)\n--\n\n"},
      {"start_message_stream", &start_message_stream, METH_NOARGS, "start_message_stream($self)\n--\n\n"},
  };
  return spec;
}

}  // namespace

Class<proto::MessageParser>& message_parser_class() {
  static auto* cls = new Class<proto::MessageParser>(&parser_spec);
  return *cls;
}

void start_message_dispatch(const proto::MessageParser& parser) {
  tutel::start_dispatch(parser, callback_sink(), utils::bridge_runtime().executor());
}

PyObject* message_stream_future(const proto::MessageParser& parser) {
  // The awaitable first: without a running loop this throws before anything is subscribed.
  Ref awaitable = Ref::check(spawn(started()));
  // Subscribed and spawned before the awaitable is returned, so a message fed once this returns
  // reaches the task, and cancelling the awaitable cannot keep the task from starting.
  start_message_dispatch(parser);
  return awaitable.release();
}

}  // namespace vexa::py
