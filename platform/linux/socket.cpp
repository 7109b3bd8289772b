/*
 * Socket owns one descriptor and closes it on destruction or replacement, while release hands it
 * back to the caller. Sending and draining use non-blocking calls plus poll against one overall
 * deadline, so a slow peer costs at most the given limit. The free functions open IPv4 TCP
 * listeners, accept connections with the peer's address as text, probe a connection without
 * blocking, and raise the process's open-descriptor limit.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/errors.h"

namespace quorvel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, for poll (0 when passed).
int remaining_ms(Clock::time_point deadline) {
  // Rounding up keeps a deadline 0.4 ms away at 1 ms instead of a busy zero-time poll; the clamp
  // keeps the value within int.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
}

// Waits until the socket is ready for `events` or the deadline passes; false on time-out.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    // After EINTR the wait resumes with the time recomputed, so the deadline still holds.
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

int Socket::release() { return std::exchange(fd_, -1); }

std::error_code Socket::send_all(std::string_view data, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!data.empty()) {
    // MSG_DONTWAIT keeps each call non-blocking whatever the descriptor's mode, so only poll waits
    // and the limit covers the whole transfer, not each chunk.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return last_error();
    if (!wait_ready(fd_, POLLOUT, deadline)) return std::make_error_code(std::errc::timed_out);
  }
  return {};
}

void Socket::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

void Socket::drain(std::chrono::milliseconds limit, std::size_t max_bytes) {
  const auto deadline = Clock::now() + limit;
  char buffer[16 * 1024];
  std::size_t dropped = 0;
  // The limit is checked before each read, so up to one buffer (16 KiB) more than max_bytes may be
  // discarded.
  while (dropped < max_bytes) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return;  // the peer ended its side
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    if (!wait_ready(fd_, POLLIN, deadline)) return;
  }
}

void Socket::set_no_delay() {
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

std::error_code listen_tcp(const std::string& address, int port, int backlog, Socket& out) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Only a numeric IPv4 address is accepted; a port outside 0 to 65535 or an unparsable address is
  // invalid_argument.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return last_error();
  // SO_REUSEADDR only; port sharing (SO_REUSEPORT) is never set.
  const int one = 1;
  ::setsockopt(socket.native(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // On any failure the new socket closes itself and `out` is left unchanged.
  if (::bind(socket.native(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(socket.native(), backlog) != 0) {
    return last_error();
  }
  // Port 0 lets the kernel choose; local_port reads the chosen port back.
  out = std::move(socket);
  return {};
}

int local_port(const Socket& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Zero is returned when the address cannot be read.
  if (::getsockname(socket.native(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Accepted accept_connection(const Socket& listener) {
  Accepted result;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd;
  // Calls cut short by a signal are retried; any other error goes back in `error`.
  do {
    fd = ::accept4(listener.native(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    result.error = last_error();
    return result;
  }
  result.socket = Socket(fd);
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  result.peer = text;
  return result;
}

// The descriptor stays open and owned by the listener's Socket; only the socket is shut down.
void stop_accepting(const Socket& listener) { ::shutdown(listener.native(), SHUT_RDWR); }

bool out_of_resources(const std::error_code& error) {
  const int e = error.value();
  // Only generic-category codes count: per-process and system descriptor limits, no buffer space
  // and no memory.
  return error.category() == std::generic_category() && (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM);
}

bool input_waiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout makes this a check that never waits.
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

PeerState peer_state(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  // A poll error or no event counts as Present.
  if (::poll(&p, 1, 0) <= 0) return PeerState::Present;
  // Hang-up or error is checked first, because it may come together with POLLRDHUP.
  if ((p.revents & (POLLHUP | POLLERR)) != 0) return PeerState::Gone;
  // POLLRDHUP alone means the peer shut its writing side, while the connection may still take
  // data.
  return (p.revents & POLLRDHUP) != 0 ? PeerState::Ended : PeerState::Present;
}

bool reset_after_sending(int fd, std::string_view bytes, std::chrono::milliseconds wait) {
  // A send failing with EPIPE or ECONNRESET shows the connection is already gone.
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
      (errno == EPIPE || errno == ECONNRESET)) {
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + wait;
  while (true) {
    if (peer_state(fd) == PeerState::Gone) return true;
    // Truncation to whole milliseconds ends the loop once less than 1 ms is left.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A reset wakes the poll at once; otherwise this waits out the rest.
    pollfd p{fd, 0, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // The soft limit is raised up to the hard limit; if that fails, the old soft limit is reported.
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // An unlimited soft limit maps to the largest size_t, and a failing getrlimit gives 0.
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace quorvel::platform
