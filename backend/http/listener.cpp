#include "backend/http/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

namespace quorvel::backend {
namespace {

std::system_error os_failure(const char* what) { return std::system_error(errno, std::generic_category(), what); }

}  // namespace

Listener::Listener(const std::string& address, int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw os_failure("socket");
  // Address reuse only skips TIME_WAIT leftovers; an active listener on the port still fails
  // the bind. Port sharing (SO_REUSEPORT) is never set.
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    ::close(fd_);
    throw std::system_error(EINVAL, std::generic_category(), "address");
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, kListenBacklog) != 0) {
    const auto error = os_failure("bind");
    ::close(fd_);
    throw error;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

void Listener::run(const std::function<void(int fd, const std::string& peer)>& serve) {
  while (!stopping_) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int conn = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (conn < 0) {
      if (stopping_) break;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // out of descriptors: let some close
      }
      continue;
    }
    const int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    try {
      std::thread([serve, conn, address = std::string(text)] {
        try {
          serve(conn, address);
        } catch (...) {
          // serve owns and closes the descriptor; nothing may leave the thread.
        }
      }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "cannot start a connection thread: %s\n", e.what());
      ::close(conn);
    }
  }
}

void Listener::stop() {
  stopping_ = true;
  // Wakes a blocked accept(); the descriptor itself is closed by the destructor.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace quorvel::backend
