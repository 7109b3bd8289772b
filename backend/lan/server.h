// The second listener: all IPv4 interfaces, the same router as the local listener with the
// local-network mark, its own connection caps, on a thread named "lan-access".
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "backend/http/listener.h"

namespace quorvel::backend {
class Router;
}

namespace quorvel::backend::lan {

inline constexpr std::size_t kLanMaxConnections = 64;
inline constexpr std::size_t kLanConnectionsPerPeer = 16;
inline constexpr std::chrono::seconds kLanHeaderTime{20};

class LanServer {
 public:
  // Binds 0.0.0.0:port; throws std::system_error when it cannot.
  explicit LanServer(int port);
  ~LanServer();  // stops, waits for the accept thread and closes the socket
  LanServer(const LanServer&) = delete;
  LanServer& operator=(const LanServer&) = delete;

  int port() const { return listener_->port(); }
  // Starts serving on the "lan-access" thread; `router` must outlive the server's connections.
  void serve(const Router& router);
  // Stops accepting and closes the listening socket; open connections go on.
  void stop();

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

}  // namespace quorvel::backend::lan
