// Trying a TCP port on 127.0.0.1 by binding it for a moment.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvel::platform {

// Binds 127.0.0.1:port, reads the bound port and closes the socket again; 0 asks the system
// for any free port. The port that was bound, or nothing when it could not be.
std::optional<std::uint16_t> try_bind_loopback(std::uint16_t port);

}  // namespace quorvel::platform
