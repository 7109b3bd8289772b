// The pace a request's body must keep: the rule as a table, and over real sockets, clients that
// trickle their bodies are cut and told why while an honest slow upload still lands.
#include "backend/http/body_pace.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend_harness.h"
#include "backend/http/body_places.h"
#include "backend/http/listener.h"
#include "backend/http/reply.h"
#include "backend/http/route_table.h"
#include "backend/http/router.h"
#include "backend/http/raw_connection.h"
#include "backend/http/session.h"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(BodyPace, EachWindowNeedsItsBytesAndTheWholeBodyHasOneLimit) {
  // Windows of 1 s needing 100 bytes; the whole body 5 s plus its length at 1000 bytes a second.
  const BodyPaceLimits limits{1000ms, 100, 5000ms, 1000};
  struct Read {
    int waited_ms;
    int bytes;
    bool kept_up;
    int next_wait_ms;  // after it, when it kept up
  };
  struct PaceCase {
    std::string name;
    std::uint64_t expected;
    std::vector<Read> reads;
  };
  const std::vector<PaceCase> cases = {
      {"steady", 1000, {{500, 60, true, 500}, {400, 60, true, 1100}, {900, 100, true, 1200}, {1100, 100, true, 1100}}},
      {"a trickle", 1000, {{999, 1, true, 1}, {2, 1, false, 0}}},
      {"a window met early lets the next one go by", 1000, {{100, 100, true, 1900}, {1900, 1, false, 0}}},
      {"a short body's rest is all a window needs", 30, {{999, 30, true, 1001}}},
      {"the rest must come within the window", 30, {{999, 29, true, 1}, {500, 1, false, 0}}},
      {"the whole body's limit", 1000,
       {{900, 100, true, 1100}, {900, 100, true, 1200}, {900, 100, true, 1300}, {900, 100, true, 1400},
        {900, 100, true, 1500}, {900, 100, true, 600}, {900, 100, false, 0}}},
  };
  for (const PaceCase& c : cases) {
    BodyPace pace(limits, c.expected);
    EXPECT_EQ(pace.next_wait(), 1000ms) << c.name;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      const Read& r = c.reads[i];
      EXPECT_EQ(pace.record(milliseconds(r.waited_ms), static_cast<std::uint64_t>(r.bytes)), r.kept_up)
          << c.name << ", read " << i;
      if (r.kept_up) {
        EXPECT_EQ(pace.next_wait(), milliseconds(r.next_wait_ms)) << c.name << ", read " << i;
      }
    }
  }
  // The limits the service runs with: a trickle loses its place within 10 s; an honest 1 MB/s
  // upload of the largest body a route takes (100 MiB) lands, within about two minutes.
  BodyPace largest(kBodyPace, 104'857'600);
  for (int second = 0; second < 105; ++second) {
    ASSERT_TRUE(largest.record(1000ms, 1'000'000)) << "second " << second;
  }
  EXPECT_GT(largest.next_wait(), 10s);
  BodyPace trickle(kBodyPace, 104'857'600);
  EXPECT_EQ(trickle.next_wait(), 10s);
}

constexpr std::size_t kPacedBodyLimit = 32 << 20;

// An in-process service of two image rows sharing two places, its connections paced by `pace`:
// a raw picture read whole, and a JSON body whose data URL is decoded piece by piece. Made once
// per pace and never ended, like the service (connection threads may outlive a test).
class PacedServer {
 public:
  explicit PacedServer(const BodyPaceLimits& pace)
      : router_(std::filesystem::temp_directory_path(), routes_), listener_("127.0.0.1", 0) {
    routes_.add(BoundRoute{"POST /api/color-save", Guard::None, 0, Errors::Own,
                           [](Request& r) -> std::optional<Response> {
                             if (!r.read_body(kPacedBodyLimit)) return json_error(400, "图片过大或格式不支持");
                             return Response::json(200, {{"bytes", r.body.size()}});
                           },
                           false, false, {}, &places_});
    static constexpr DataUrlField kPacedImage[] = {{"image", kPacedBodyLimit}};
    routes_.add(BoundRoute{"POST /api/upscale", Guard::None, kPacedBodyLimit * 2, Errors::Own,
                           [](Request& r) -> std::optional<Response> {
                             const auto url = copy_streamed(r.json["image"]);
                             return Response::json(200, {{"bytes", url ? url->decoded_size : 0}});
                           },
                           false, false, kPacedImage, &places_});
    std::thread([this, pace] {
      listener_.run([this, pace](platform::Socket socket, const std::string& peer) {
        serve_connection(std::move(socket), peer, router_, listener_.port(), false, kHeaderTimeLimit, pace);
      });
    }).detach();
  }
  int port() const { return listener_.port(); }
  BodyPlaces& places() { return places_; }

 private:
  BodyPlaces places_{2, std::chrono::minutes(2)};
  RouteTable routes_;
  Router router_;
  Listener listener_;
};

// The head of a POST whose body follows (once "100 Continue" came, with `wait`).
std::string paced_head(int port, const std::string& path, const std::string& type, std::size_t length,
                       bool wait = false) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Type: " + type +
         (wait ? "\r\nExpect: 100-continue" : "") + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A client that sends its head (waiting for "100 Continue") and the start of its body, then the
// rest `piece` bytes of `fill` at a time until the server ends the connection (or `bytes` were
// sent); on its own thread.
class Trickler {
 public:
  Trickler(int port, const std::string& head, const std::string& start, char fill, std::size_t piece,
           milliseconds every, std::size_t bytes)
      : connection_(port) {
    connection_.send(head);
    EXPECT_NE(connection_.read_until("\r\n\r\n", 60s).find("HTTP/1.1 100 Continue"), std::string::npos)
        << "the request is asked for its body within 60 s";
    connection_.send(start);
    thread_ = std::thread([this, fill, piece, every, bytes] {
      const std::string part(piece, fill);
      for (std::size_t sent = 0; sent < bytes && !stop_; sent += piece) {
        if (::send(connection_.fd(), part.data(), part.size(), MSG_NOSIGNAL) <= 0) break;
        std::this_thread::sleep_for(every);
      }
    });
  }
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }
  // True once the server has ended the connection (whatever it answered first), within `limit`.
  bool ended_within(milliseconds limit) {
    connection_.read_until({}, limit);
    return connection_.ended();
  }
  // Everything the server sent after "100 Continue": its reply, when it wrote one.
  std::string reply() {
    const std::string got = connection_.read_until({}, 0ms);
    return got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
  }

 private:
  test::RawConnection connection_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// The two image rows: how a body of each starts, the byte that fills it, and how it ends.
struct PacedRow {
  std::string path, type, start;
  char fill;
  std::string end;
  std::string body(std::size_t length) const {
    return start + std::string(length - start.size() - end.size(), fill) + end;
  }
  // A client that sends a body of `length` bytes, `piece` bytes at a time.
  std::unique_ptr<Trickler> trickle(int port, std::size_t length, std::size_t piece, milliseconds every) const {
    return std::make_unique<Trickler>(port, paced_head(port, path, type, length, true), start, fill, piece, every,
                                      length - start.size() - 1);
  }
};
const PacedRow kPacedRows[] = {{"/api/color-save", "image/png", "", 'x', ""},
                               {"/api/upscale", "application/json", R"({"image": "data:image/png;base64,)", 'A', "\"}"}};


// Two clients that send their bodies a byte at a time: within a window they are told their pace
// and their connections end, and a request sent meanwhile is served.
TEST(BodyPaceFlow, TricklingBodiesLoseTheirPlaces) {
  static PacedServer* server = new PacedServer(BodyPaceLimits{1000ms, 1000, 60'000ms, 1'000'000});
  for (const PacedRow& row : kPacedRows) {
    const auto first = row.trickle(server->port(), 100'000, 1, 200ms);
    const auto second = row.trickle(server->port(), 100'000, 1, 200ms);
    test::HttpClient waiting(server->port());
    const std::string body = row.body(2000);
    waiting.send_raw(paced_head(server->port(), row.path, row.type, body.size()) + body);
    // The load-safe limit: on an idle machine they end after about a second.
    EXPECT_TRUE(first->ended_within(60s)) << row.path << ": the first trickle goes on";
    EXPECT_TRUE(second->ended_within(60s)) << row.path << ": the second trickle goes on";
    // Each is told why before its connection ends.
    for (Trickler* ended : {first.get(), second.get()}) {
      const std::string told = ended->reply();
      EXPECT_TRUE(told.starts_with("HTTP/1.1 408 ")) << row.path << ": " << told;
      EXPECT_NE(told.find(kBodyTooSlow), std::string::npos) << row.path << ": " << told;
    }
    const test::HttpReply reply = waiting.read_reply();
    EXPECT_EQ(reply.status, 200) << row.path << ": " << reply.body;
    EXPECT_EQ(server->places().waiting(), 0u);
  }
}

// A client that keeps up the minimum rate but whose body would take far longer than its length
// allows at an honest rate is ended at the whole body's limit.
TEST(BodyPaceFlow, ABodyPastItsWholeLimitLosesItsPlace) {
  // The whole body: 1 s, plus its 10 MB at 100 MB/s (0.1 s); each second 100 bytes at least.
  static PacedServer* server = new PacedServer(BodyPaceLimits{1000ms, 100, 1000ms, 100'000'000});
  for (const PacedRow& row : kPacedRows) {
    const auto first = row.trickle(server->port(), 10'000'000, 1000, 20ms);
    const auto second = row.trickle(server->port(), 10'000'000, 1000, 20ms);
    EXPECT_TRUE(first->ended_within(60s)) << row.path;
    EXPECT_TRUE(second->ended_within(60s)) << row.path;
    EXPECT_NE(first->reply().find(kBodyTooSlow), std::string::npos) << row.path << ": " << first->reply();
    const std::string body = row.body(2000);
    EXPECT_EQ(test::http(server->port(), "POST", row.path,
                         {{"Content-Type", row.type}, {"Content-Length", std::to_string(body.size())}}, body)
                  .status,
              200)
        << row.path;
  }
}

// An honest slow upload (well above the minimum, well within the whole limit) lands.
TEST(BodyPaceFlow, AnHonestSlowUploadLands) {
  static PacedServer* server = new PacedServer(BodyPaceLimits{5000ms, 1000, 60'000ms, 1'000'000});
  for (const PacedRow& row : kPacedRows) {
    const std::string body = row.body(400'000);
    test::HttpClient client(server->port());
    client.send_raw(paced_head(server->port(), row.path, row.type, body.size()));
    for (std::size_t at = 0; at < body.size(); at += 8000) {
      client.send_raw(body.substr(at, 8000));
      std::this_thread::sleep_for(10ms);
    }
    const test::HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status, 200) << row.path << ": " << reply.body;
    EXPECT_FALSE(reply.closed) << row.path;
  }
}

// A large body sent at once arrives in many short reads: with the service's own limits it lands.
TEST(BodyPaceFlow, ALargeBodySentAtOnceLands) {
  static PacedServer* server = new PacedServer(kBodyPace);
  for (const PacedRow& row : kPacedRows) {
    const std::string body = row.body(30 << 20);
    test::HttpClient client(server->port());
    client.send_raw(paced_head(server->port(), row.path, row.type, body.size()) + body);
    const test::HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status, 200) << row.path << ": " << reply.body;
  }
}

}  // namespace
}  // namespace quorvel::backend
