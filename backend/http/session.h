// One client connection: reads requests (keep-alive), hands them to the router, writes the
// replies and logs one line per request. The only request-side user of Boost.Beast.
#pragma once

#include <chrono>
#include <string>

#include "platform/socket.h"

namespace quorvel::backend {

class Router;

// How long a connection may take to send a request's header (also the keep-alive wait).
inline constexpr std::chrono::seconds kHeaderTimeLimit{120};

// Serves the connection until the client leaves or a limit hits, and closes it. When its I/O
// cannot be set up (no descriptors left), the client gets a JSON 503 instead.
void serve_connection(platform::Socket socket, const std::string& peer, const Router& router, int listen_port,
                      bool is_lan, std::chrono::seconds header_limit = kHeaderTimeLimit);

}  // namespace quorvel::backend
