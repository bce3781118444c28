// PyTcpClient: the root module's TCP client class; its objects hold the shared client.
#pragma once

#include "python/classes.hpp"
#include "utils/tcp_client/tcp_client.hpp"

namespace vexa::py {

Class<utils::SharedTcpClient>& tcp_client_class();

}  // namespace vexa::py
