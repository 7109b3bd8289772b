// A small HTTP/1.1 GET to a service on this machine's loopback address (the shell
// asks its own backend for settings and identity), with one deadline for the whole call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::platform {

struct HttpReply {
  int status = 0;
  std::string body;
};

// GET http://127.0.0.1:<port><path>; nothing when it cannot connect, send, or read a
// whole reply within `limit`.
std::optional<HttpReply> loopback_get(std::uint16_t port, const std::string& path, std::chrono::milliseconds limit);

}  // namespace quorvel::platform
