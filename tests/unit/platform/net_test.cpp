#include "platform/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

// A socket bound to a free loopback port, listening when asked.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener(int family, int backlog, bool listening = true) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        (listening && ::listen(fd, backlog) != 0)) {
      close();
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST(Net, SeesOurListenerOnBothFamilies) {
  struct Case {
    int family;
    const char* host;
  };
  for (const Case c : {Case{AF_INET, "127.0.0.1"}, Case{AF_INET6, "::1"}}) {
    SCOPED_TRACE(c.host);
    Listener l(c.family, 16);
    if (l.fd < 0 && c.family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_GE(l.fd, 0);
    EXPECT_TRUE(tcp_probe(c.host, l.port, 1s));
    const auto pids = listening_pids(l.port);
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
    EXPECT_TRUE(process_listens_on(::getpid(), l.port));
    EXPECT_FALSE(process_listens_on(::getppid(), l.port));
    if (c.family == AF_INET) {
      EXPECT_FALSE(port_free(l.port));
    }
    l.close();
    EXPECT_FALSE(tcp_probe(c.host, l.port, 1s));
    EXPECT_TRUE(listening_pids(l.port).empty());
    EXPECT_FALSE(process_listens_on(::getpid(), l.port));
    EXPECT_TRUE(port_free(l.port));
  }
}

TEST(Net, BoundButNotListeningIsNoListener) {
  Listener l(AF_INET, 0, false);
  ASSERT_GE(l.fd, 0);
  EXPECT_TRUE(listening_pids(l.port).empty());
  EXPECT_FALSE(tcp_probe("127.0.0.1", l.port, 500ms));
}

TEST(Net, ProbeKeepsItsTimeLimitWhenNobodyAnswers) {
  // A listener whose accept queue is full drops new handshakes, so a connect would hang.
  Listener l(AF_INET, 0);
  ASSERT_GE(l.fd, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(l.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tcp_probe("127.0.0.1", l.port, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace quorvel::platform
