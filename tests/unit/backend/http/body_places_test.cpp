// The places of the image routes: the gate itself, and the real program's image routes sharing
// their two places, taken before a body is read.
#include "backend/http/body_places.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "backend/backend_harness.h"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;

TEST(BodyPlaces, FirstComeFirstServedWithinTheWait) {
  BodyPlaces places(1, 30s);
  std::optional<BodyPlaces::Held> held = places.take();
  ASSERT_TRUE(held);
  // Three wait in the order they came; each gets the place when the one before lets it go.
  std::vector<int> order;
  std::mutex lock;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      std::optional<BodyPlaces::Held> mine = places.take();
      std::lock_guard guard(lock);
      order.push_back(mine ? i : -1);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (places.waiting() != static_cast<std::size_t>(i + 1) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(places.waiting(), static_cast<std::size_t>(i + 1));
  }
  held.reset();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(places.waiting(), 0u);

  // Nobody lets go: the wait ends with nothing, and the place is still there afterwards.
  BodyPlaces brief(1, 50ms);
  std::optional<BodyPlaces::Held> kept = brief.take();
  EXPECT_FALSE(brief.take());
  EXPECT_EQ(brief.waiting(), 0u);
  kept.reset();
  EXPECT_TRUE(brief.take());
}

// A connection of raw bytes: what the server sent so far can be looked at without waiting.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const std::string& bytes) const {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // True when the server has sent something that is not read yet.
  bool answered() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Reads until `text` has come (at most 60 s); everything read.
  std::string read_until(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }

 private:
  int fd_;
  std::string got_;
};

TEST(ImagePlaces, TheImageRoutesShareTwoPlacesTakenBeforeTheirBodiesAreRead) {
  test::SiteFixture site;
  test::BackendProcess backend(site.site(), {{"QUORVEL_CONFIG_DIR", site.config().string()}});
  const int port = backend.port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const auto head = [&](const std::string& path, const std::string& type, std::size_t length) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
           "\r\nContent-Type: " + type + "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  const std::string no_prompt = R"({"extra_prompt":""})", not_png = "not a png", no_image = R"({"left":1})";

  // Two requests of two image routes take the two places: each is asked for its body.
  test::HttpClient first(port), second(port);
  first.send_raw(head("/api/img2img", "application/json", no_prompt.size()));
  ASSERT_EQ(first.read_reply(true).status, 100);
  second.send_raw(head("/api/character-board-save", "image/png", not_png.size()));
  ASSERT_EQ(second.read_reply(true).status, 100);

  // A third image request is not asked for its body while they hold them.
  RawConnection third(port);
  third.send(head("/api/expand", "application/json", no_image.size()));
  // Refusals that need only the head do not wait, and the service answers other routes.
  test::HttpReply reply = test::http(port, "POST", "/api/background-removal",
                                     {{"Origin", origin}, {"Content-Type", "image/png"}, {"Content-Length", "9"}}, not_png);
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.json().value("error", "").find("缺少抠图模型"), std::string::npos) << reply.body;
  reply = test::http(port, "POST", "/api/character-board-save",
                     {{"Origin", origin}, {"Content-Type", "text/plain"}, {"Content-Length", "9"}}, not_png);
  EXPECT_EQ(reply.json()["error"], "图片过大或格式不支持");
  EXPECT_EQ(test::http(port, "GET", "/api/settings").status, 200);
  EXPECT_FALSE(third.answered());

  // The first is answered and gives its place back: the third is asked for its body and served.
  first.send_raw(no_prompt);
  reply = first.read_reply();
  EXPECT_EQ(reply.json()["error"], "请输入 1–1000 字的画面描述");
  EXPECT_NE(third.read_until("100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  third.send(no_image);
  EXPECT_NE(third.read_until("}").find("请先选择图片"), std::string::npos);
  second.send_raw(not_png);
  EXPECT_EQ(second.read_reply().json()["error"], "图片过大或格式不支持");
  // The connections serve on.
  EXPECT_EQ(first.request("GET", "/api/settings").status, 200);
  EXPECT_EQ(second.request("GET", "/api/settings").status, 200);
}

}  // namespace
}  // namespace quorvel::backend
