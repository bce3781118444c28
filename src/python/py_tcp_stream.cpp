#include "python/py_tcp_stream.hpp"

#include "proto/byte_list.hpp"
#include "python/bridge.hpp"
#include "python/errors.hpp"
#include "python/rows.hpp"
#include "utils/log_targets.hpp"
#include "utils/logging.hpp"

namespace vexa::py {

namespace {

// The next chunk as bytes. A closed channel and lost chunks alike end the call with RuntimeError
// "Stream ended unexpectedly"; after a loss the next call yields the oldest chunk still held.
// Calls made together take the chunks one at a time, in the order they reach the lock.
asio::awaitable<Outcome> tcp_stream_anext_async(SharedTcpDataReceiver stream) {
  auto guard = co_await stream->mutex.lock();
  auto chunk = co_await stream->value.recv_shared();
  if (!chunk) co_return Outcome::failure("Stream ended unexpectedly");
  VEXA_LOG(log::Level::Debug, log_target::kTcpStream, "Received data: " + proto::decimal_list(**chunk));
  co_return Outcome::value([data = std::move(*chunk)] {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data->data()),
                                     static_cast<Py_ssize_t>(data->size()));
  });
}

// No constructor, no methods: the two slots of asynchronous iteration.
ClassSpec tcp_stream_spec() {
  using Stream = Rows<"PyTcpStream", &tcp_stream_class>;
  ClassSpec spec = Stream::spec();
  spec.slots = Stream::async_iteration<&tcp_stream_anext_async>();
  return spec;
}

}  // namespace

Class<SharedTcpDataReceiver>& tcp_stream_class() {
  static auto* cls = new Class<SharedTcpDataReceiver>(&tcp_stream_spec);
  return *cls;
}

PyObject* make_tcp_stream(tcp::TcpDataChannel::Receiver receiver) {
  return tcp_stream_class().make(
      std::make_shared<utils::AsyncGuarded<tcp::TcpDataChannel::Receiver>>(std::move(receiver)));
}

}  // namespace vexa::py
