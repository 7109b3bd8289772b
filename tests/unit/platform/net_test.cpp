#include "platform/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

// A socket bound to a free loopback port, listening when asked.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener(int family, int backlog, bool listening = true, int on_port = 0) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (family == AF_INET6 && fd >= 0) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(on_port));
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(on_port));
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

// Unrelated TCP sockets in the machine's table: connections to a listener of ours, the
// client ends held by a forked child and the accepted ends by us (each process stays
// under its descriptor limit).
class SocketCrowd {
 public:
  explicit SocketCrowd(int sockets) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const int connections = sockets / 2;
    if (static_cast<rlim_t>(connections + 200) > limit.rlim_cur) return;
    listener_ = std::make_unique<Listener>(AF_INET, 4096);
    int hold[2];
    if (listener_->fd < 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(hold[1]);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(listener_->port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      for (int i = 0; i < connections; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
      }
      char c;
      while (::read(hold[0], &c, 1) < 0) {
      }
      ::_exit(0);
    }
    ::close(hold[0]);
    release_ = hold[1];
    for (int i = 0; i < connections; ++i) {
      const int fd = ::accept4(listener_->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      accepted_.push_back(fd);
    }
  }
  ~SocketCrowd() {
    if (release_ >= 0) ::close(release_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
    for (int fd : accepted_) ::close(fd);
  }
  size_t connections() const { return accepted_.size(); }

 private:
  std::unique_ptr<Listener> listener_;
  pid_t child_ = -1;
  int release_ = -1;
  std::vector<int> accepted_;
};

// A process of its own listening on a loopback port.
struct ForeignListener {
  Child child;
  int port = 0;
  ForeignListener() {
    SpawnOptions options;
    options.argv = {"/usr/bin/python3", "-c",
                    "import socket, time\n"
                    "s = socket.socket()\n"
                    "s.bind(('127.0.0.1', 0))\n"
                    "s.listen()\n"
                    "print(s.getsockname()[1], flush=True)\n"
                    "time.sleep(60)\n"};
    options.out = Output::Pipe;
    options.err = Output::Null;
    if (spawn(options, child)) return;
    std::string line;
    char c;
    while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    port = std::atoi(line.c_str());
  }
  ~ForeignListener() { stop_process_tree(child, 1s); }
};

struct TableChoice {
  bool refuse_kernel;
  SocketTable expected;
};
const TableChoice kTables[] = {{false, SocketTable::Kernel}, {true, SocketTable::Text}};

class NetOwnership : public ::testing::Test {
 protected:
  void TearDown() override { refuse_kernel_socket_table_for_tests(false); }

  // Who holds the listening socket on the port, read from each table in turn.
  void check_each_table(const std::string& what, const std::function<void()>& check) {
    for (const auto& table : kTables) {
      SCOPED_TRACE(what + (table.refuse_kernel ? " (text tables)" : " (kernel)"));
      refuse_kernel_socket_table_for_tests(table.refuse_kernel);
      check();
      EXPECT_EQ(last_socket_table(), table.expected);
    }
    refuse_kernel_socket_table_for_tests(false);
  }

  // The owner cases: ours on IPv4, IPv6 and both, another process's, nobody's.
  void check_owner_cases() {
    const pid_t self = ::getpid();
    {
      Listener l(AF_INET, 16);
      ASSERT_GE(l.fd, 0);
      check_each_table("ours, IPv4", [&] {
        EXPECT_TRUE(process_listens_on(self, l.port));
        EXPECT_EQ(listening_pids(l.port), std::vector<pid_t>{self});
      });
    }
    Listener v6(AF_INET6, 16);
    if (v6.fd >= 0) {
      check_each_table("ours, IPv6", [&] { EXPECT_TRUE(process_listens_on(self, v6.port)); });
      Listener v4(AF_INET, 16, true, v6.port);
      if (v4.fd >= 0) {
        check_each_table("ours, both", [&] {
          EXPECT_TRUE(process_listens_on(self, v6.port));
          EXPECT_EQ(listening_pids(v6.port), std::vector<pid_t>{self});
        });
      }
    }
    ForeignListener foreign;
    ASSERT_GT(foreign.port, 0);
    check_each_table("another process", [&] {
      EXPECT_FALSE(process_listens_on(self, foreign.port));
      EXPECT_TRUE(process_listens_on(foreign.child.pid(), foreign.port));
      EXPECT_EQ(listening_pids(foreign.port), std::vector<pid_t>{foreign.child.pid()});
    });
    Listener gone(AF_INET, 16);
    const int free_port = gone.port;
    gone.close();
    check_each_table("nobody", [&] {
      EXPECT_FALSE(process_listens_on(self, free_port));
      EXPECT_TRUE(listening_pids(free_port).empty());
    });
  }
};

TEST_F(NetOwnership, OwnerOfTheListeningSocketFromKernelAndFromText) { check_owner_cases(); }

TEST_F(NetOwnership, OwnerIsFoundAmongTwentyThousandUnrelatedSockets) {
  SocketCrowd crowd(20000);
  if (crowd.connections() < 10000) GTEST_SKIP() << "descriptor limit too low for the crowd";
  check_owner_cases();
}

}  // namespace
}  // namespace quorvel::platform
