// PyTcpStream: an asynchronous iterator over the chunks a TCP connection brings.
#pragma once

#include <memory>

#include "python/classes.hpp"
#include "tcp/tcp_client.hpp"
#include "utils/async_guarded.hpp"

namespace vexa::py {

// One receiver of a connection's chunks, shared by the pending __anext__ calls that read it in turn.
using SharedTcpDataReceiver = std::shared_ptr<utils::AsyncGuarded<tcp::TcpDataChannel::Receiver>>;

// Python cannot construct the class ("No constructor defined for PyTcpStream").
Class<SharedTcpDataReceiver>& tcp_stream_class();

// A new PyTcpStream reading `receiver`. The module itself makes none: a receiver nobody reads
// would pin every chunk its channel holds.
PyObject* make_tcp_stream(tcp::TcpDataChannel::Receiver receiver);

}  // namespace vexa::py
