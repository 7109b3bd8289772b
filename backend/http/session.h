// One client connection: reads requests (keep-alive), hands them to the router, writes the
// replies and logs one line per request. The only request-side user of Boost.Beast.
#pragma once

#include <string>

namespace quorvel::backend {

class Router;

// Serves the connection `fd` (owned and closed here) until the client leaves or a limit hits.
void serve_connection(int fd, const std::string& peer, const Router& router, int listen_port, bool is_lan);

}  // namespace quorvel::backend
