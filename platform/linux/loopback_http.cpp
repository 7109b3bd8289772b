#include "platform/loopback_http.h"
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

std::optional<std::string> dechunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto eol = body.find("\r\n", pos);
    if (eol == std::string::npos) return std::nullopt;
    const unsigned long size = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
    pos = eol + 2;
    if (size == 0) return out;
    if (pos + size > body.size()) return std::nullopt;
    out.append(body, pos, size);
    pos += size + 2;
  }
}

}  // namespace

std::optional<HttpReply> loopback_get(std::uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::nullopt;
  const int fd = socket.native();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, deadline)) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!wait_for(fd, POLLOUT, deadline)) return std::nullopt;
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return std::nullopt;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[8192];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    raw.append(buf, static_cast<std::size_t>(n));
    // A reply with a length may end before the peer closes.
    const auto head_end = raw.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto cl = raw.find("Content-Length:");
      const auto cl_lower = raw.find("content-length:");
      const auto at = cl < head_end ? cl : cl_lower < head_end ? cl_lower : std::string::npos;
      if (at != std::string::npos) {
        const unsigned long length = std::strtoul(raw.c_str() + at + 15, nullptr, 10);
        if (raw.size() >= head_end + 4 + length) break;
      }
    }
  }
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  HttpReply reply;
  const auto space = raw.find(' ');
  reply.status = std::atoi(raw.c_str() + space + 1);
  std::string head = raw.substr(0, head_end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  reply.body = raw.substr(head_end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    auto body = dechunk(reply.body);
    if (!body) return std::nullopt;
    reply.body = std::move(*body);
  } else if (const auto at = head.find("content-length:"); at != std::string::npos) {
    const unsigned long length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    if (reply.body.size() < length) return std::nullopt;
    reply.body.resize(length);
  }
  return reply;
}

}  // namespace quorvel::platform
