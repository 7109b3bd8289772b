#include "platform/loopback_http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/socket.h"

namespace quorvel::platform {
namespace {

LoopbackResponse get(std::uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
  return loopback_http(port, {"GET", path, {}, {}}, limit);
}

// Serves one connection with `reply` (raw bytes); nothing at all when empty.
struct OneShot {
  Socket listener;
  std::thread thread;
  explicit OneShot(std::string reply) {
    EXPECT_FALSE(listen_tcp("127.0.0.1", 0, 4, listener));
    thread = std::thread([this, reply] {
      Accepted a = accept_connection(listener);
      if (a.error) return;
      char buf[4096];
      (void)::recv(a.socket.native(), buf, sizeof buf, 0);
      if (reply.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        return;
      }
      (void)a.socket.send_all(reply, std::chrono::seconds(2));
    });
  }
  ~OneShot() { thread.join(); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(local_port(listener)); }
};

TEST(LoopbackHttp, ReadsRepliesWithALengthOrInChunks) {
  {
    OneShot server("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"a\":\"b\"}xx");
    const auto reply = get(server.port(), "/api/settings", std::chrono::seconds(2));
    ASSERT_TRUE(reply.error.empty()) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"a\":\"b\"}xx");
  }
  OneShot chunked("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n");
  const auto reply = get(chunked.port(), "/x", std::chrono::seconds(2));
  ASSERT_TRUE(reply.error.empty()) << reply.error;
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "abcdef");
}

TEST(LoopbackHttp, ASilentServerOrNoServerGivesNothingWithinTheLimit) {
  OneShot silent("");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get(silent.port(), "/", std::chrono::milliseconds(300)).error, "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  Socket closed;
  ASSERT_FALSE(listen_tcp("127.0.0.1", 0, 1, closed));
  const auto port = static_cast<std::uint16_t>(local_port(closed));
  closed = Socket();
  const LoopbackResponse refused = get(port, "/", std::chrono::milliseconds(300));
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.error.empty());
}

}  // namespace
}  // namespace quorvel::platform
