#include "python/py_msg_parser.hpp"

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "python/bridge.hpp"
#include "python/callback.hpp"
#include "python/errors.hpp"
#include "python/rows.hpp"
#include "tutel/dispatch.hpp"
#include "utils/delivery_lines.hpp"
#include "utils/runtime.hpp"

namespace vexa::py {

namespace {

// A batch of a dispatch task on its way to the delivery line, and the way back to the task.
struct Turn {
  const std::function<void()>* deliveries;  // the task's, which waits for `done`
  std::move_only_function<void()> done;
};

class ParserLine;
utils::DeliveryLines<std::shared_ptr<ParserLine>, Turn>& message_lines();

// One parser's dispatch task's way to the message callback: a delivery line of its own, on which
// the task's batches run while it waits. A callback that waits (for the SDK, or for anything)
// holds up its own parser's messages and nothing else; its channel keeps what arrives meanwhile.
class ParserLine final : public tutel::MessageSink, public std::enable_shared_from_this<ParserLine> {
 public:
  bool wants_messages() override { return msg_resp_callback_set(); }
  void deliver(std::string_view device_id, std::string_view message_json,
               const std::shared_ptr<const utils::CallOffMark>& origin) override {
    call_msg_resp_callback(device_id, message_json, origin.get());
  }
  // Without a callback a batch runs no user code: it stays on the task's worker, without the lock.
  void batch(const std::function<void()>& deliveries, std::move_only_function<void()> done) override {
    if (!msg_resp_callback_set()) {
      deliveries();
      done();
      return;
    }
    message_lines().push(shared_from_this(), Turn{&deliveries, std::move(done)}, utils::Fit::kKept);
  }
};

utils::DeliveryLines<std::shared_ptr<ParserLine>, Turn>& message_lines() {
  static auto* lines = new std::shared_ptr(utils::make_delivery_lines<std::shared_ptr<ParserLine>, Turn>({
      .run =
          [](const std::shared_ptr<ParserLine>&, Turn&& turn, std::size_t /*dropped: none, all are kept*/) {
            // The task goes on however the batch ends, a thread's forced unwind at exit included.
            struct Resume {
              std::move_only_function<void()>& done;
              ~Resume() { done(); }
            } resume{turn.done};
            // One lock round for a burst of messages rather than one per callback call; each
            // call's own take of the lock is then a nested one.
            Gil gil;
            (*turn.deliveries)();
          },
      .around_batch = {},
      .bound = 1,
      .batch_size = 1,
  }));
  return **lines;
}

asio::awaitable<Result<void>> started() { co_return Result<void>{}; }

proto::MessageParser make_parser(std::string device_id, proto::MsgType msg_type) {
  return proto::message_parser_new(std::move(device_id), msg_type);
}

// The bytes are read in place: the object is immutable and the interpreter lock is held.
std::span<const std::uint8_t> bytes_view(PyObject* obj) {
  if (!PyBytes_Check(obj)) raise_cannot_convert(obj, "bytes");
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(obj, &p, &n) < 0) throw_error_set();
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n));
}

void receive_data(proto::MessageParser& parser, std::span<const std::uint8_t> data) {
  parser_made_here(parser).receive_data(data);
}

using Parser = Rows<"MessageParser", &message_parser_class>;

ClassSpec parser_spec() {
  ClassSpec spec = Parser::spec();
  spec.constructor = Parser::constructor<&make_parser, Text<"device_id">, Enum<"msg_type", proto::MsgType>>();
  spec.methods = {
      Parser::mutating<"receive_data", &receive_data, Arg<"data", &bytes_view>>(),
      Parser::method<"start_message_stream", &message_stream_future>(),
  };
  return spec;
}

}  // namespace

Class<proto::MessageParser>& message_parser_class() {
  static auto* cls = new Class<proto::MessageParser>(&parser_spec);
  return *cls;
}

void start_message_dispatch(const proto::MessageParser& parser) {
  auto line = std::make_shared<ParserLine>();
  tutel::MessageSink& sink = *line;
  tutel::start_dispatch(parser, sink, utils::bridge_runtime().executor(), std::move(line));
}

const proto::MessageParser& parser_made_here(const proto::MessageParser& parser) {
  if (parser.from_parent()) {
    raise_runtime_error(
        "MessageParser was made before this process was forked: its port and tasks belong to the parent process. "
        "Make a new one in this process");
  }
  return parser;
}

proto::MessageParser& parser_made_here(proto::MessageParser& parser) {
  parser_made_here(static_cast<const proto::MessageParser&>(parser));
  return parser;
}

PyObject* message_stream_future(const proto::MessageParser& parser) {
  parser_made_here(parser);
  // The awaitable first: without a running loop this throws before anything is subscribed.
  Ref awaitable = Ref::check(spawn(started()));
  // Subscribed and spawned before the awaitable is returned, so a message fed once this returns
  // reaches the task, and cancelling the awaitable cannot keep the task from starting.
  start_message_dispatch(parser);
  return awaitable.release();
}

}  // namespace vexa::py
