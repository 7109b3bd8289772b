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
// Connections served at once; beyond it a connection gets a JSON 503 and is closed. Connections
// that only wait do not count: image requests waiting for a place have a budget of their own,
// and a connection idle between requests is closed to make room for a new one.
inline constexpr std::size_t kMaxConnections = 256;
// Image requests waiting for a place at once, beside the cap; one more is refused at once.
inline constexpr std::size_t kMaxPlaceWaiters = 64;
// Idle connections closed to make room that may still be on their way out, beside the cap.
inline constexpr std::size_t kMaxClosing = 16;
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
  std::size_t place_waiters = kMaxPlaceWaiters;   // waiting for an image place, beside the cap
  std::size_t closing = kMaxClosing;              // idle ones closed and not yet gone, beside the cap
};

// The connections a listener keeps: served at once, waiting for a place, closing.
struct ConnectionBudget {
  std::size_t served = 0;
  std::size_t waiting = 0;
  std::size_t closing = 0;
};

// The limits, or shares of what `descriptors` allow when they do not reach that far (the cap
// must be met before the descriptors run out, or connections would wait unanswered).
ConnectionBudget connection_budget(std::size_t descriptors, const ListenerLimits& limits);

struct ListenerState;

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
  std::size_t max_connections() const { return budget_.served; }
  const ConnectionBudget& budget() const { return budget_; }

  // Accepts until stop(); each connection runs `serve(socket, peer address)` on its own
  // detached thread. At the cap the longest idle connection is closed to make room; when none
  // is idle, a new connection is answered 503 and closed.
  void run(const std::function<void(platform::Socket socket, const std::string& peer)>& serve);

  // Ends run() from any thread; the listening socket closes, open connections go on.
  void stop();

 private:
  platform::Socket socket_;
  int port_ = 0;
  ConnectionBudget budget_;
  std::atomic<bool> stopping_{false};
  // Shared with the connection threads, which may outlive the listener.
  std::shared_ptr<ListenerState> state_;
  std::shared_ptr<std::atomic<std::size_t>> refusing_ = std::make_shared<std::atomic<std::size_t>>(0);
  ListenerLimits limits_;
  struct PeerCounts;
  std::shared_ptr<PeerCounts> peers_;
};

// Answers a connection that cannot be served (over the cap, or no descriptors left for its
// I/O) with a JSON 503 written straight to the socket, lets the client read it, and closes it.
// `linger`: wait a moment for the client's request to end before closing.
void refuse_connection(platform::Socket socket, bool linger);

// What the connection served on this thread is doing, told to the listener that started the
// thread (one thread per connection). On a thread no listener started these do nothing.

// The connection waits for its next request on `fd`: when its listener is at its cap, it may be
// closed for a new connection by `close`, which must end the wait without blocking (it is
// called from the listener's thread while the connection is still marked idle). A `stranger`
// (a connection whose client has shown no valid session on a listener that asks for one) is
// closed first, however briefly it has waited.
void connection_idle(int fd, std::function<void()> close, bool stranger = false);
// The connection serves a request again.
void connection_busy();

// While this lives, the connection waits for an image place outside its listener's cap, in the
// listener's budget of waiting requests; false when that budget is spent (the request is then
// refused at once instead of waiting).
class WaitOutsideCap {
 public:
  WaitOutsideCap();
  ~WaitOutsideCap();
  WaitOutsideCap(const WaitOutsideCap&) = delete;
  WaitOutsideCap& operator=(const WaitOutsideCap&) = delete;
  explicit operator bool() const { return admitted_; }

 private:
  bool admitted_ = true;
  bool counted_ = false;
};

}  // namespace quorvel::backend
