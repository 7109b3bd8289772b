// The listening socket of the service: 127.0.0.1 only, exclusive bind, one thread per connection.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace quorvel::backend {

inline constexpr int kListenBacklog = 64;

// A bound, listening TCP socket on one address and port.
class Listener {
 public:
  // Binds address:port (no port sharing: a port in use fails) with close-on-exec sockets;
  // throws std::system_error on failure.
  Listener(const std::string& address, int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }

  // Accepts until stop(); each connection runs `serve(fd, peer address)` on its own detached
  // thread, which owns the descriptor.
  void run(const std::function<void(int fd, const std::string& peer)>& serve);

  // Ends run() from any thread; the listening socket closes, open connections go on.
  void stop();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace quorvel::backend
