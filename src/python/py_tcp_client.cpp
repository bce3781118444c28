// PyTcpClient: the constructor only names the server; start_data_stream connects (once per
// connection) and feeds a copy of a MessageParser from it; send_command writes bytes as given.
#include "python/py_tcp_client.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "python/py_msg_parser.hpp"
#include "python/rows.hpp"
#include "utils/runtime.hpp"

namespace vexa::py {

namespace {

using tcp::SharedTcpClient;

tcp::IpAddress to_ip_address(PyObject* obj) {
  const std::string text = to_text(obj);
  auto address = tcp::parse_ip_address(text);
  if (!address) raise(PyExc_ValueError, "not an IP address literal: '" + text + "'");
  return *address;
}

SharedTcpClient make_client(tcp::IpAddress address, std::uint16_t port) {
  return SharedTcpClient(tcp::TcpClient(address, port, utils::bridge_runtime().executor()));
}

// Every call takes its place in the client's line as it is made, so commands are written in the
// order they were sent, and a command sent while a connect is under way waits for its end.
SharedTcpClient reserve(const SharedTcpClient& client) { return client.reserved(); }

// The receive task owns its copy alone; the original stays the caller's to feed or start.
proto::MessageParser parser_copy(PyObject* obj) {
  return parser_made_here(*message_parser_class().borrow_exclusive(obj));
}

// Connecting is opening: it starts on a worker. The parser's dispatch starts once the connection
// is there, before any of its bytes can be parsed. A cancelled future calls the start off.
OnWorker<void> start_data_stream(SharedTcpClient client, proto::MessageParser parser) {
  tcp::TcpStart start = tcp::tcp_connect_start(std::move(client), std::move(parser), &start_message_dispatch,
                                               utils::bridge_runtime().executor());
  return on_worker(std::move(start.operation), std::move(start.call_off));
}

using Client = Rows<"PyTcpClient", &tcp_client_class, &reserve>;

ClassSpec client_spec() {
  ClassSpec spec = Client::spec();
  spec.constructor = Client::constructor<&make_client, Arg<"addr", &to_ip_address>, Int<"port", std::uint16_t>>();
  spec.methods = {
      Client::method<"send_command", &tcp::send_command_async, Int<"msg_id", std::uint32_t>, Bytes<"data">>(),
      Client::method<"start_data_stream", &start_data_stream, Arg<"py_parser", &parser_copy>>(),
  };
  return spec;
}

}  // namespace

Class<tcp::SharedTcpClient>& tcp_client_class() {
  static auto* cls = new Class<tcp::SharedTcpClient>(&client_spec);
  return *cls;
}

}  // namespace vexa::py
