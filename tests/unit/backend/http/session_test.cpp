// A connection whose I/O cannot be set up is answered and closed, never left open.
#include "backend/http/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/http/listener.h"
#include "backend/http/route_table.h"
#include "backend/http/router.h"

namespace quorvel::backend {
namespace {

// Everything the client reads until the server closes, or what came before `limit_ms` passed.
std::string read_until_closed(int fd, int limit_ms, bool& closed) {
  std::string got;
  closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return got;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return got;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Runs in a process of its own: with every descriptor taken, a connection is served; the
// client must read a JSON 503 and the end of the stream. Exits 0 when it did.
[[noreturn]] void serve_without_descriptors() {
  const RouteTable routes;
  const Router router(std::filesystem::temp_directory_path(), routes);  // never reached
  platform::Socket listener;
  if (platform::listen_tcp("127.0.0.1", 0, 4, listener)) std::_Exit(3);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(platform::local_port(listener)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::_Exit(4);
  platform::Accepted accepted = platform::accept_connection(listener);
  if (accepted.error) std::_Exit(5);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(client, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) std::_Exit(6);

  // Take every descriptor there is: nothing new can be opened from here on.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(7);
  while (::dup(0) >= 0) {
  }

  serve_connection(std::move(accepted.socket), "127.0.0.1", router, 0, false);
  bool closed = false;
  const std::string reply = read_until_closed(client, 5000, closed);
  const bool ok = closed && reply.starts_with("HTTP/1.1 503 ") && reply.find(kBusyMessage) != std::string::npos &&
                  reply.find("application/json") != std::string::npos;
  if (!ok) std::fprintf(stderr, "closed=%d reply: %s\n", closed, reply.c_str());
  std::_Exit(ok ? 0 : 1);
}

TEST(SessionDeathTest, OutOfDescriptorsTheClientGetsA503AndTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serve_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::backend
