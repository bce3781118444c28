// PyTcpClient: the root module's TCP client class; its objects hold the shared client.
#pragma once

#include "python/classes.hpp"
#include "tcp/tcp_client.hpp"

namespace vexa::py {

Class<tcp::SharedTcpClient>& tcp_client_class();

}  // namespace vexa::py
