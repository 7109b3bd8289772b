// The listening socket of the service: 127.0.0.1 only, exclusive bind, one thread per
// connection, a cap on connections served at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>

#include "platform/socket.h"

namespace quorvel::backend {

inline constexpr int kListenBacklog = 64;
// Connections served at once; beyond it a connection gets a JSON 503 and is closed.
inline constexpr std::size_t kMaxConnections = 256;
// What one served connection holds: its socket and its I/O context (poller, wake-up, timer).
inline constexpr std::size_t kDescriptorsPerConnection = 4;
// Descriptors kept for everything else (files, the engine's pipes, logs).
inline constexpr std::size_t kReservedDescriptors = 32;
// The reply to a connection that cannot be served now.
inline constexpr std::string_view kBusyMessage = "服务繁忙，请稍后重试";

// How many connections a listener serves and what it does with the rest.
struct ListenerLimits {
  std::size_t max_connections = kMaxConnections;  // also lowered to what the descriptors allow
  std::size_t per_peer = 0;                       // at once from one address; 0: no limit
  bool close_extra = false;                       // close extra connections at once, unanswered
};

// A bound, listening TCP socket on one address and port.
class Listener {
 public:
  // Binds address:port (no port sharing: a port in use fails) with close-on-exec sockets;
  // throws std::system_error on failure.
  Listener(const std::string& address, int port, ListenerLimits limits = {});
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // How many connections are served at once: kMaxConnections, or fewer when the process
  // may not open enough descriptors for that many.
  std::size_t max_connections() const { return max_connections_; }

  // Accepts until stop(); each connection runs `serve(socket, peer address)` on its own
  // detached thread. Connections beyond the cap are answered 503 and closed.
  void run(const std::function<void(platform::Socket socket, const std::string& peer)>& serve);

  // Ends run() from any thread; the listening socket closes, open connections go on.
  void stop();

 private:
  platform::Socket socket_;
  int port_ = 0;
  std::size_t max_connections_ = kMaxConnections;
  std::atomic<bool> stopping_{false};
  // Shared with the connection threads, which may outlive the listener.
  std::shared_ptr<std::atomic<std::size_t>> active_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> refusing_ = std::make_shared<std::atomic<std::size_t>>(0);
  ListenerLimits limits_;
  struct PeerCounts;
  std::shared_ptr<PeerCounts> peers_;
};

// Answers a connection that cannot be served (over the cap, or no descriptors left for its
// I/O) with a JSON 503 written straight to the socket, lets the client read it, and closes it.
// `linger`: wait a moment for the client's request to end before closing.
void refuse_connection(platform::Socket socket, bool linger);

}  // namespace quorvel::backend
