// TCP sockets as owned handles: a listening socket on one address, accepted connections,
// and the few raw writes a server needs when it cannot build anything more.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::platform {

// A socket, closed with the object. Never inherited by child processes.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  explicit operator bool() const { return fd_ >= 0; }
  // The descriptor, for the HTTP layer's own stream type; still owned here.
  int native() const { return fd_; }
  // Gives the descriptor up to a new owner, which closes it.
  int release();

  // Sends all of `data` within `limit`, without blocking past it; a peer that left is an error.
  std::error_code send_all(std::string_view data, std::chrono::milliseconds limit);
  // Ends our sending side; the peer reads the end of the stream after what was sent.
  void shutdown_send();
  // Reads and drops what the peer still sends, until it ends its side, `limit` passes or
  // `max_bytes` were dropped: closing with unread input would reset the connection and
  // could destroy a reply the peer has not read yet.
  void drain(std::chrono::milliseconds limit, std::size_t max_bytes);
  // Sends small writes at once (no Nagle delay).
  void set_no_delay();

 private:
  int fd_ = -1;
};

// Binds a TCP socket to the IPv4 `address` and `port` (0: any free port) and listens.
// Address reuse only skips connections of earlier runs that are closing; a socket that
// listens on the port still makes the bind fail (the port is never shared).
std::error_code listen_tcp(const std::string& address, int port, int backlog, Socket& out);

// Binds a Unix-domain stream socket at `path` (a stale socket file there is replaced),
// reachable by its owner only, and listens.
std::error_code listen_local(const std::string& path, int backlog, Socket& out);

// Reads up to the first newline (not included) within `limit`; nothing when the peer
// sent no whole line in time or more than `max_bytes`.
std::optional<std::string> receive_line(const Socket& socket, std::chrono::milliseconds limit, std::size_t max_bytes);

// The local port a socket is bound to; 0 when unknown.
int local_port(const Socket& socket);

// One accepted connection and its peer address, or why none was taken.
struct Accepted {
  Socket socket;
  std::string peer;
  std::error_code error;
};

// Waits for the next connection on a listening socket.
Accepted accept_connection(const Socket& listener);

// Wakes a thread waiting in accept_connection on this socket (it then gets an error).
void stop_accepting(const Socket& listener);

// True for errors that mean this process or the system is out of descriptors or memory
// for the moment (a reason to wait before trying again, not to stop).
bool out_of_resources(const std::error_code& error);

// For a connection (by its descriptor): whether input is waiting to be read, and what became of
// the peer. Neither blocks.
bool input_waiting(int fd);
enum class PeerState {
  Present,
  Ended,  // it ended its side: gone, or only done sending and still reading
  Gone,   // the connection was reset or broke
};
PeerState peer_state(int fd);
// Sends `bytes` (without blocking) to a peer that ended its side, and waits up to `wait` for the
// reset a peer that has closed its socket answers with; true when it came (the peer is gone).
bool reset_after_sending(int fd, std::string_view bytes, std::chrono::milliseconds wait);

// Raises this process's limit of open descriptors to the most it may have, so that the
// connection limit is reached before the descriptor limit; the limit now in force.
std::size_t raise_descriptor_limit();

}  // namespace quorvel::platform
