// One client connection: reads requests (keep-alive), hands them to the router, writes the
// replies and logs one line per request. The only request-side user of Boost.Beast.
#pragma once

#include <chrono>
#include <string>

#include "backend/http/body_pace.h"
#include "platform/socket.h"

namespace quorvel::backend {

class Router;

// How long a connection may take to send a request's header (also the keep-alive wait).
inline constexpr std::chrono::seconds kHeaderTimeLimit{120};

// Serves the connection until the client leaves or a limit hits, and closes it. When its I/O
// cannot be set up (no descriptors left), the client gets a JSON 503 instead. Bodies are read at
// the pace of `body_pace`.
void serve_connection(platform::Socket socket, const std::string& peer, const Router& router, int listen_port,
                      bool is_lan, std::chrono::seconds header_limit = kHeaderTimeLimit,
                      const BodyPaceLimits& body_pace = kBodyPace);

}  // namespace quorvel::backend
