// The listener under a low descriptor limit, through the real program: every connection is
// answered (served, or a JSON 503 beyond the cap), and nothing is left open once clients leave;
// and in process, which connections count as idle at the cap.
#include "backend/http/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend_harness.h"
#include "backend/http/raw_connection.h"
#include "backend/http/reply.h"
#include "backend/http/route_table.h"
#include "backend/http/router.h"
#include "backend/http/session.h"

namespace quorvel::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t descriptors_of(platform::ProcessId pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// The status of the reply read before `deadline`; 0 when none came (the client would hang).
int reply_status(int fd, std::chrono::steady_clock::time_point deadline, std::string* text = nullptr) {
  std::string got;
  while (got.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (text) *text = got;
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

TEST(ListenerLimits, TheBudgetSharesWhatTheDescriptorsAllow) {
  struct BudgetCase {
    std::size_t descriptors;
    ListenerLimits limits;
    std::size_t served, waiting, closing;
  };
  const ListenerLimits lan{.max_connections = 64, .per_peer = 16, .close_extra = true};
  for (const BudgetCase& c : {BudgetCase{1 << 20, {}, kMaxConnections, kMaxPlaceWaiters, kMaxClosing},
                              BudgetCase{32 + 4 * (256 + 64 + 16), {}, 256, 64, 16},
                              BudgetCase{32 + 4 * 300, {}, 220, 64, 16},
                              BudgetCase{64, {}, 5, 2, 1},
                              BudgetCase{36, {}, 1, 0, 0},
                              BudgetCase{10, {}, 1, 0, 0},
                              BudgetCase{1 << 20, lan, 64, kMaxPlaceWaiters, kMaxClosing}}) {
    const ConnectionBudget b = connection_budget(c.descriptors, c.limits);
    EXPECT_EQ(b.served, c.served) << c.descriptors;
    EXPECT_EQ(b.waiting, c.waiting) << c.descriptors;
    EXPECT_EQ(b.closing, c.closing) << c.descriptors;
  }
}

TEST(ListenerLimits, LowDescriptorLimitEveryConnectionIsAnsweredAndNothingStaysOpen) {
  test::SiteFixture site;
  // 64 descriptors: (64 - 32) / 4 = 8 connections, 5 of them served at once.
  const std::size_t cap = connection_budget(64, {}).served;
  ASSERT_EQ(cap, 5u);
  test::BackendProcess backend(site.site(), {{"QUORVEL_CONFIG_DIR", site.config().string()}}, "0", 64);
  const std::string request = "GET /version.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n\r\n";
  {
    const int warm = connect_to(backend.port());
    ::send(warm, request.data(), request.size(), MSG_NOSIGNAL);
    ASSERT_EQ(reply_status(warm, std::chrono::steady_clock::now() + 10s), 200) << backend.log();
    ::close(warm);
  }
  std::this_thread::sleep_for(200ms);
  const std::size_t baseline = descriptors_of(backend.pid());

  // Connections at work (each sending a body) fill the cap: none of them is idle, so the rest are
  // told to come back.
  const std::string holding = "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) +
                              "\r\nOrigin: http://127.0.0.1:" + std::to_string(backend.port()) +
                              "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{{{{{";
  std::vector<int> holders, clients;
  for (std::size_t i = 0; i < cap; ++i) {
    holders.push_back(connect_to(backend.port()));
    ::send(holders.back(), holding.data(), holding.size(), MSG_NOSIGNAL);
  }
  for (int i = 0; i < 16; ++i) {
    clients.push_back(connect_to(backend.port()));
    ::send(clients.back(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  std::map<int, int> statuses;
  std::string busy;
  const auto replies_by = std::chrono::steady_clock::now() + 10s;  // one limit for all: a hang fails, not waits
  for (int fd : clients) {
    std::string text;
    const int status = reply_status(fd, replies_by, &text);
    ++statuses[status];
    if (status == 503) busy = text;
  }
  EXPECT_EQ(statuses[503], 16) << "beyond the cap, every connection is told to come back";
  EXPECT_NE(busy.find("application/json"), std::string::npos) << busy;
  // The bodies end: the cap is served.
  for (int fd : holders) ::send(fd, "{{{{{", 5, MSG_NOSIGNAL);
  for (int fd : holders) EXPECT_EQ(reply_status(fd, std::chrono::steady_clock::now() + 10s), 400);
  for (int fd : holders) ::close(fd);
  for (int fd : clients) ::close(fd);

  // Once the clients have left, the service holds no more than before and serves again.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (descriptors_of(backend.pid()) > baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(descriptors_of(backend.pid()), baseline) << "no connection stays open (CLOSE-WAIT)";
  const int again = connect_to(backend.port());
  ::send(again, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(reply_status(again, std::chrono::steady_clock::now() + 10s), 200);
  ::close(again);
}

// Connections that sit idle (never sending a request, or between requests) do not keep new ones
// out: at the cap the longest idle one is closed for the newcomer.
TEST(ListenerLimits, IdleConnectionsDoNotStarveNewOnes) {
  test::SiteFixture site;
  test::BackendProcess backend(site.site(), {{"QUORVEL_CONFIG_DIR", site.config().string()}}, "0", 64);
  const int port = backend.port();
  const std::string request = "GET /version.json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(connect_to(port));
    if (i % 2 == 0) continue;  // half of them never send anything
    ::send(idle.back(), request.data(), request.size(), MSG_NOSIGNAL);
    reply_status(idle.back(), std::chrono::steady_clock::now() + 10s);  // kept alive afterwards, or told to come back
  }
  // The page, the settings and their API answer while those sit; a connection on its way out may
  // make one try wait for the next.
  for (const std::string path : {"/", "/api/settings", "/version.json"}) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < deadline) {
      const int fd = connect_to(port);
      const std::string get = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
      ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
      status = reply_status(fd, deadline);
      ::close(fd);
    }
    EXPECT_EQ(status, 200) << path << " answers within 60 s while idle connections sit";
  }
  for (int fd : idle) ::close(fd);
}

// A listener of one connection at a time, with room for one on its way out.
ListenerLimits one_connection() {
  return {.max_connections = 1, .per_peer = 0, .close_extra = false, .place_waiters = 1, .closing = 1};
}

// Waits until `done` holds; false at the deadline.
template <class Done>
bool within_a_minute(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return done();
}

// A connection marked idle whose request has reached its socket but is not read yet is on its way
// to being busy: at the cap it is not closed for a newcomer, which is refused instead; one with
// nothing sent is closed.
TEST(ListenerIdle, AConnectionWhoseRequestIsArrivingIsNotClosedForANewcomer) {
  struct Case {
    std::string name, sent;
    bool closed;
  };
  const Case cases[] = {{"nothing sent", "", true}, {"a request waiting", "GET / HTTP/1.1\r\n\r\n", false}};
  for (const Case& c : cases) {
    // Its connections only wait, marked idle, until their listener closes them.
    struct State {
      std::atomic<int> idle{0}, closed{0};
    };
    auto state = std::make_shared<State>();
    auto* listener = new Listener("127.0.0.1", 0, one_connection());  // outlives its connection threads
    std::thread([listener, state] {
      listener->run([state](platform::Socket socket, const std::string&) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        connection_idle(socket.native(), [state, done] {
          ++state->closed;
          *done = true;
        });
        ++state->idle;
        within_a_minute([&] { return done->load(); });
        connection_busy();
      });
    }).detach();
    test::RawConnection first(listener->port());
    if (!c.sent.empty()) first.send(c.sent);
    ASSERT_TRUE(within_a_minute([&] { return state->idle == 1; })) << c.name;
    std::this_thread::sleep_for(1500ms);  // past the age before which an idle connection is kept
    test::RawConnection newcomer(listener->port());
    if (c.closed) {
      EXPECT_TRUE(within_a_minute([&] { return state->closed == 1; })) << c.name << ": closed for the newcomer";
    } else {
      EXPECT_EQ(reply_status(newcomer.fd(), std::chrono::steady_clock::now() + 60s), 503) << c.name;
      EXPECT_EQ(state->closed, 0) << c.name << ": kept for its request";
    }
    listener->stop();
  }
}

// A request whose head is half sent is being served: at the cap it is not taken for an idle
// connection, and it is answered once the rest comes.
TEST(ListenerIdle, AHalfSentHeadIsNotIdle) {
  static RouteTable routes;
  routes.add(BoundRoute{"GET /api/settings", Guard::None, 0, Errors::Own,
                        [](Request&) -> std::optional<Response> { return Response::json(200, {{"ok", true}}); }});
  static Router router(fs::temp_directory_path(), routes);
  auto* listener = new Listener("127.0.0.1", 0, one_connection());  // outlives its connection threads
  std::thread([listener] {
    listener->run([listener](platform::Socket socket, const std::string& peer) {
      serve_connection(std::move(socket), peer, router, listener->port(), false);
    });
  }).detach();
  const std::string head = "GET /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener->port()) + "\r\n\r\n";
  test::RawConnection half(listener->port());
  half.send(head.substr(0, 20));
  std::this_thread::sleep_for(1500ms);  // past the age before which an idle connection is kept
  test::RawConnection newcomer(listener->port());
  newcomer.send(head);
  EXPECT_EQ(reply_status(newcomer.fd(), std::chrono::steady_clock::now() + 60s), 503);
  half.send(head.substr(20));
  EXPECT_EQ(reply_status(half.fd(), std::chrono::steady_clock::now() + 60s), 200);
  listener->stop();
}

}  // namespace
}  // namespace quorvel::backend
