// The shell's HTTP/1.1 client for services on 127.0.0.1 (its backend, the engine).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::platform {

struct LoopbackRequest {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct LoopbackResponse {
  int status = 0;      // 0 when no answer came
  std::string body;
  std::string error;   // transport failure ("Connection refused", "timed out", ...)
};

// Sends the request to http://127.0.0.1:<port>; the time limit covers the whole exchange.
LoopbackResponse loopback_http(std::uint16_t port, const LoopbackRequest& request, std::chrono::milliseconds limit);

}  // namespace quorvel::platform
