// The listener under a low descriptor limit, through the real program: every connection is
// answered (served, or a JSON 503 beyond the cap), and nothing is left open once clients leave.
#include "backend/http/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend_harness.h"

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

TEST(ListenerLimits, LowDescriptorLimitEveryConnectionIsAnsweredAndNothingStaysOpen) {
  test::SiteFixture site;
  // 64 descriptors: the cap is (64 - 32) / 4 = 8 connections served at once.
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

  std::vector<int> clients;
  for (int i = 0; i < 24; ++i) {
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
  EXPECT_EQ(statuses[0], 0) << "every connection is answered";
  EXPECT_EQ(statuses[200], 8) << "the cap is served";
  EXPECT_EQ(statuses[503], 16) << "the rest is told to come back";
  EXPECT_NE(busy.find("application/json"), std::string::npos) << busy;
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

}  // namespace
}  // namespace quorvel::backend
