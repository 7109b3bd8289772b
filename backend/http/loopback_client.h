// A small HTTP/1.1 client for services on this machine (127.0.0.1), never through a proxy.
#pragma once

#include <chrono>
#include <string>

namespace quorvel::backend {

struct LoopbackReply {
  int status = 0;     // 0 when no reply came
  std::string body;
  std::string error;  // transport failure text, e.g. "[Errno 111] Connection refused"
};

// GET http://127.0.0.1:<port><path>; the time limit covers the whole exchange.
LoopbackReply loopback_get(int port, const std::string& path, std::chrono::milliseconds limit);

}  // namespace quorvel::backend
