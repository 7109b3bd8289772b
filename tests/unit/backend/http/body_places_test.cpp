// The places of the image routes: the gate itself, and the real program's image routes sharing
// their two places, taken once a body has arrived, so slow senders never keep a user out.
#include "backend/http/body_places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "allocation_harness.h"
#include "backend/backend_harness.h"
#include "backend/http/listener.h"
#include "backend/http/reply.h"
#include "backend/http/route_table.h"
#include "backend/http/router.h"
#include "backend/http/raw_connection.h"
#include "backend/http/session.h"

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

// A client that holds places and has more requests waiting lets another client's request go first,
// however late it came: a place goes to the client that holds the fewest.
TEST(BodyPlaces, TurnsGoToTheClientHoldingFewest) {
  BodyPlaces places(2, 30s);
  std::optional<BodyPlaces::Held> first = places.take("busy"), second = places.take("busy");
  ASSERT_TRUE(first && second);
  std::vector<std::string> order;
  std::mutex lock;
  std::vector<std::thread> waiters;
  for (const std::string client : {"busy", "busy", "other"}) {
    waiters.emplace_back([&, client] {
      std::optional<BodyPlaces::Held> mine = places.take(client);
      std::lock_guard guard(lock);
      order.push_back(mine ? client : "none");
    });
    const std::size_t expected = waiters.size();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (places.waiting() != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(places.waiting(), expected) << client << " did not start waiting within 30 s";
  }
  // One place comes free: "busy" still holds the other, so "other" goes first.
  first.reset();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"other", "busy", "busy"}));
}

// A request of `client` whose body of `length` bytes comes in pieces of 64 KiB.
Request arriving_body(const std::string& client, std::size_t length) {
  Request request;
  request.method = "POST";
  request.client = client;
  request.headers.emplace("Content-Length", std::to_string(length));
  request.read_body_to = [length](std::size_t, const Request::BodySink& sink) {
    const std::string piece(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < length; sent += piece.size()) {
      if (!sink(std::string_view(piece).substr(0, std::min(piece.size(), length - sent)))) return false;
    }
    return true;
  };
  return request;
}

// Reads `request`'s body through a place of `places`, every piece dropped; the bytes handed on.
std::size_t read_through_place(BodyPlaces& places, Request& request) {
  PlaceForRequest place(&places, request);
  std::size_t handed = 0;
  const bool read = request.read_body_to(100u << 20, [&](std::string_view piece) {
    handed += piece.size();
    return true;
  });
  return read ? handed : 0;
}

// A body that arrives before its place is kept in memory only while it is small and the bodies
// kept so with it stay small together; any other waits in a file, so slow senders cannot fill the
// memory. What the reading thread holds tells which.
TEST(BodyPlaces, OnlySmallBodiesWaitInMemory) {
  constexpr std::size_t kMiB = 1u << 20;
  const struct {
    std::size_t length;
    bool in_memory;
  } cases[] = {{4 * kMiB, true}, {4 * kMiB + 1, false}, {20 * kMiB, false}};
  for (const auto& c : cases) {
    BodyPlaces places(1, 30s);
    Request request = arriving_body("alone", c.length);
    std::size_t peak = 0, handed = 0;
    {
      test::AllocationMeter meter;
      handed = read_through_place(places, request);
      peak = meter.peak();
    }
    EXPECT_EQ(handed, c.length);
    if (c.in_memory) {
      EXPECT_GE(peak, c.length) << c.length << " bytes: kept in memory";
    } else {
      EXPECT_LT(peak, kMiB) << c.length << " bytes: waits in a file, not in memory";
    }
  }

  // Eight bodies of 4 MiB wait in memory for a place; a ninth, as small, waits in a file.
  BodyPlaces busy(1, 60s);
  std::optional<BodyPlaces::Held> held = busy.take();
  ASSERT_TRUE(held);
  std::vector<std::thread> waiting;
  std::atomic<int> served{0};
  for (int i = 0; i < 8; ++i) {
    waiting.emplace_back([&, i] {
      Request request = arriving_body("waiting-" + std::to_string(i), 4 * kMiB);
      if (read_through_place(busy, request) == 4 * kMiB) ++served;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (busy.waiting() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(busy.waiting(), 8u) << "the eight bodies did not all arrive within 60 s";
  BodyPlaces free_place(1, 30s);
  Request ninth = arriving_body("ninth", 4 * kMiB);
  std::size_t peak = 0, handed = 0;
  {
    test::AllocationMeter meter;
    handed = read_through_place(free_place, ninth);
    peak = meter.peak();
  }
  EXPECT_EQ(handed, 4 * kMiB);
  EXPECT_LT(peak, kMiB) << "the ninth body waits in a file: 32 MiB are already held in memory";
  held.reset();
  for (auto& thread : waiting) thread.join();
  EXPECT_EQ(served, 8);
}

// One client's bodies on their way keep within its share, four of the largest: a fifth request of
// that client is refused at once, while another client's body is taken.
TEST(BodyPlaces, OneClientsArrivingBodiesKeepWithinItsShare) {
  constexpr std::size_t kLargest = 100u << 20;
  BodyPlaces places(2, 30s);
  std::mutex lock;
  std::condition_variable let_go;
  bool gone = false;
  std::atomic<int> arriving{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      // Declares the largest body, sends a byte of it, then goes quiet until the test lets it leave.
      Request request;
      request.method = "POST";
      request.client = "greedy";
      request.headers.emplace("Content-Length", std::to_string(kLargest));
      request.read_body_to = [&](std::size_t, const Request::BodySink& sink) {
        sink("x");
        ++arriving;
        std::unique_lock guard(lock);
        let_go.wait_for(guard, 60s, [&] { return gone; });
        return false;
      };
      PlaceForRequest place(&places, request);
      request.read_body_to(kLargest, [](std::string_view) { return true; });
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (arriving < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(arriving, 4) << "the four large bodies did not start within 30 s";

  Request fifth = arriving_body("greedy", 1024);
  {
    PlaceForRequest place(&places, fifth);
    EXPECT_FALSE(fifth.read_body_to(kLargest, [](std::string_view) { return true; }));
    EXPECT_TRUE(place.refused()) << "a fifth body of the same client is refused";
  }
  Request other = arriving_body("other", 1024);
  EXPECT_EQ(read_through_place(places, other), 1024u) << "another client's body is taken";
  {
    std::lock_guard guard(lock);
    gone = true;
  }
  let_go.notify_all();
  for (auto& sender : senders) sender.join();
}

using test::RawConnection;

// The real program's image routes take their places once their bodies have arrived: however many
// are on their way, each is asked for its body at once and served.
TEST(ImagePlaces, TheImageRoutesTakeTheirPlacesOnceTheirBodiesHaveArrived) {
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

  // Three requests of image routes, more than there are places: each is asked for its body.
  test::HttpClient first(port), second(port);
  first.send_raw(head("/api/img2img", "application/json", no_prompt.size()));
  ASSERT_EQ(first.read_reply(true).status, 100);
  second.send_raw(head("/api/character-board-save", "image/png", not_png.size()));
  ASSERT_EQ(second.read_reply(true).status, 100);
  RawConnection third(port);
  third.send(head("/api/expand", "application/json", no_image.size()));
  EXPECT_NE(third.read_until("100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  // Refusals that need only the head do not wait, and the service answers other routes.
  test::HttpReply reply = test::http(port, "POST", "/api/background-removal",
                                     {{"Origin", origin}, {"Content-Type", "image/png"}, {"Content-Length", "9"}}, not_png);
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.json().value("error", "").find("缺少抠图模型"), std::string::npos) << reply.body;
  reply = test::http(port, "POST", "/api/character-board-save",
                     {{"Origin", origin}, {"Content-Type", "text/plain"}, {"Content-Length", "9"}}, not_png);
  EXPECT_EQ(reply.json()["error"], "图片过大或格式不支持");
  EXPECT_EQ(test::http(port, "GET", "/api/settings").status, 200);

  // Each is served once its body has come.
  third.send(no_image);
  EXPECT_NE(third.read_until("}").find("请先选择图片"), std::string::npos);
  first.send_raw(no_prompt);
  EXPECT_EQ(first.read_reply().json()["error"], "请输入 1–1000 字的画面描述");
  second.send_raw(not_png);
  EXPECT_EQ(second.read_reply().json()["error"], "图片过大或格式不支持");
  // The connections serve on.
  EXPECT_EQ(first.request("GET", "/api/settings").status, 200);
  EXPECT_EQ(second.request("GET", "/api/settings").status, 200);
}

// An in-process service whose image rows share two places, behind a listener with a small cap, its
// bodies read at `pace`: a raw picture, and a row without a body. A picture "hold" keeps its place
// (followed by a name) in the handler until released. Counts the work they did (a picture read, an answer made). Made
// once per test and never ended, like the service (connection threads may outlive a test).
class PlacesServer {
 public:
  explicit PlacesServer(ListenerLimits limits, const BodyPaceLimits& pace = kBodyPace,
                        std::chrono::milliseconds wait = std::chrono::minutes(2))
      : places_(2, wait), router_(std::filesystem::temp_directory_path(), routes_), listener_("127.0.0.1", 0, limits) {
    routes_.add(BoundRoute{"POST /api/color-save", Guard::None, 0, Errors::Own,
                           [this](Request& r) -> std::optional<Response> {
                             if (!r.read_body(kPictureLimit)) return json_error(400, "图片过大或格式不支持");
                             if (r.body.starts_with("hold")) {
                               std::unique_lock lock(hold_lock_);
                               ++holding_;
                               hold_freed_.notify_all();
                               hold_freed_.wait(lock, [&] { return released_.contains(r.body); });
                               released_.erase(r.body);
                               --holding_;
                             }
                             ++runs_;
                             return Response::json(200, {{"bytes", r.body.size()}});
                           },
                           false, false, {}, &places_});
    routes_.add(BoundRoute{"GET /api/body-swap/material-image", Guard::None, 0, Errors::Own,
                           [this](Request&) -> std::optional<Response> {
                             ++runs_;
                             return Response::json(200, {{"ok", true}});
                           },
                           false, false, {}, &places_});
    routes_.add(BoundRoute{"GET /api/settings", Guard::None, 0, Errors::Own,
                           [](Request&) -> std::optional<Response> { return Response::json(200, {{"ok", true}}); }});
    std::thread([this, pace] {
      listener_.run([this, pace](platform::Socket socket, const std::string& peer) {
        serve_connection(std::move(socket), peer, router_, listener_.port(), false, kHeaderTimeLimit, pace);
      });
    }).detach();
  }
  static constexpr std::size_t kPictureLimit = 32 << 20;
  int port() const { return listener_.port(); }
  BodyPlaces& places() { return places_; }
  int runs() const { return runs_; }
  // Waits until `count` requests wait for a place; false at the deadline.
  bool waiting(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (places_.waiting() != count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return places_.waiting() == count;
  }
  // Waits until `count` "hold" pictures keep their places in the handler; false at the deadline.
  bool holding(int count) {
    std::unique_lock lock(hold_lock_);
    return hold_freed_.wait_for(lock, 60s, [&] { return holding_ == count; });
  }
  // Lets the "hold" picture `name` finish.
  void release(const std::string& name) {
    {
      std::lock_guard lock(hold_lock_);
      released_.insert(name);
    }
    hold_freed_.notify_all();
  }
  // The head of a picture that waits for "100 Continue" before it sends its body.
  std::string picture_head(std::size_t length) const {
    return "POST /api/color-save HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
           "\r\nContent-Type: image/png\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  }
  // A whole picture request, sent at once.
  std::string picture(const std::string& body) const {
    return "POST /api/color-save HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
           "\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  BodyPlaces places_;
  std::atomic<int> runs_{0};
  std::mutex hold_lock_;
  std::condition_variable hold_freed_;
  int holding_ = 0;
  std::set<std::string> released_;
  RouteTable routes_;
  Router router_;
  Listener listener_;
};

// Two pictures that keep both places in their handler.
struct TwoHolders {
  explicit TwoHolders(PlacesServer& server) : server(server), first(server.port()), second(server.port()) {
    first.send_raw(server.picture("hold first"));
    second.send_raw(server.picture("hold second"));
    EXPECT_TRUE(server.holding(2)) << "two pictures hold both places";
  }
  // Lets one go and reads its reply.
  test::HttpReply let_go(test::HttpClient& holder) {
    server.release(&holder == &first ? "hold first" : "hold second");
    return holder.read_reply();
  }
  PlacesServer& server;
  test::HttpClient first, second;
};

// Image requests waiting for a place do not fill the connection cap: they have a budget of their
// own, and one beyond it is refused at once, while the page's ordinary requests are served.
TEST(ImagePlaces, RequestsWaitingForAPlaceStayOutOfTheConnectionCap) {
  // Six connections served at once: two holding the places and six waiting would fill it twice over.
  static PlacesServer* server =
      new PlacesServer({.max_connections = 6, .per_peer = 0, .close_extra = false, .place_waiters = 6, .closing = 2});
  const std::string png(100, 'p');
  TwoHolders holders(*server);
  std::vector<std::unique_ptr<test::HttpClient>> waiters;
  for (std::size_t i = 0; i < 6; ++i) {
    waiters.push_back(std::make_unique<test::HttpClient>(server->port()));
    waiters.back()->send_raw(server->picture(png));
    ASSERT_TRUE(server->waiting(i + 1)) << "image request " << i + 1 << " waits beside the two holding the places";
  }
  // One more would wait beyond the budget: it is refused at once and its connection serves on.
  test::HttpClient extra(server->port());
  test::HttpReply reply = extra.request(
      "POST", "/api/color-save", {{"Content-Type", "image/png"}, {"Content-Length", std::to_string(png.size())}}, png);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json()["error"], kNoPlace);
  EXPECT_FALSE(reply.closed);
  // The ordinary requests keep answering, on new connections and on kept ones.
  EXPECT_EQ(test::http(server->port(), "GET", "/api/settings").status, 200);
  test::HttpClient beside(server->port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(beside.request("GET", "/api/settings").status, 200);
  EXPECT_EQ(extra.request("GET", "/api/settings").status, 200);

  // The places go round: every waiting request is served in its turn.
  EXPECT_EQ(holders.let_go(holders.first).status, 200);
  EXPECT_EQ(holders.let_go(holders.second).status, 200);
  for (auto& waiter : waiters) EXPECT_EQ(waiter->read_reply().json()["bytes"], png.size());
  EXPECT_EQ(server->places().waiting(), 0u);
}

// A client that leaves while its request waits for a place is not served: its body, sent whole,
// is not read nor its picture worked on, and the place goes on to the next in line.
TEST(ImagePlaces, ARequestWhoseClientLeftWhileItWaitedIsNotRun) {
  static PlacesServer* server = new PlacesServer({});
  const std::string png(100, 'p');
  struct Leaving {
    std::string name;
    std::string request;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  const std::vector<Leaving> cases = {
      {"a picture sent whole", server->picture(png)},
      {"a request without a body", "GET /api/body-swap/material-image?id=x HTTP/1.1\r\n" + host + "\r\n"},
  };
  for (const Leaving& c : cases) {
    TwoHolders holders(*server);
    const int runs_before = server->runs();  // the holders have not finished yet
    {
      RawConnection leaving(server->port());
      leaving.send(c.request);
      ASSERT_TRUE(server->waiting(1)) << c.name << ": it waits for a place";
    }  // the client gives up and closes its connection
    EXPECT_EQ(holders.let_go(holders.first).status, 200) << c.name;
    // The next in line after the one that left: its reply comes once the place went past that one.
    EXPECT_EQ(holders.first.request("GET", "/api/body-swap/material-image?id=y").status, 200) << c.name;
    EXPECT_EQ(server->runs() - runs_before, 2) << c.name << ": only the requests whose clients stayed were worked on";
    EXPECT_EQ(holders.let_go(holders.second).status, 200) << c.name;
  }
}

// A client that ends its sending once its whole request is sent still reads the reply: waiting
// for a place it is not taken for gone, and it is served.
TEST(ImagePlaces, AClientThatOnlyEndsItsSendingIsServed) {
  static PlacesServer* server = new PlacesServer({});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {"a picture sent whole", server->picture(std::string(100, 'p'))},
      {"a request without a body", "GET /api/body-swap/material-image?id=x HTTP/1.1\r\n" + host + "\r\n"},
  };
  for (const auto& [name, request] : cases) {
    TwoHolders holders(*server);
    RawConnection ending(server->port());
    ending.send(request);
    ::shutdown(ending.fd(), SHUT_WR);
    ASSERT_TRUE(server->waiting(1)) << name << ": it waits for a place";
    EXPECT_EQ(holders.let_go(holders.first).status, 200) << name;
    const std::string told = ending.read_until("}");
    EXPECT_NE(told.find("HTTP/1.1 200 OK"), std::string::npos) << name << ": " << told;
    EXPECT_EQ(holders.let_go(holders.second).status, 200) << name;
  }
}

// A client that sends just inside the pace rule, however many connections it keeps sending on,
// holds no place while its bodies arrive: the user's own picture is served beside them, without
// waiting out the places' wait. Two large bodies, and six that wait for "100 Continue" first
// (the pace and the sizes shortened, the shapes the same).
TEST(ImagePlaces, SlowSendersKeepNoUserOut) {
  // Each second must bring 1,000 bytes; a body may take a minute plus its length at 1 MB/s.
  static PlacesServer* server =
      new PlacesServer({}, BodyPaceLimits{1000ms, 1000, 60'000ms, 1'000'000}, kPlaceWait);
  struct Shape {
    std::string name;
    int connections;
    std::size_t length;
    bool expect_continue;
  };
  const Shape shapes[] = {{"two large bodies", 2, PlacesServer::kPictureLimit, false},
                          {"six waiting for 100 Continue", 6, 10 << 20, true}};
  for (const Shape& shape : shapes) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < shape.connections; ++i) {
      senders.emplace_back([&] {
        RawConnection slow(server->port());
        std::string head = server->picture_head(shape.length);
        if (!shape.expect_continue) head.erase(head.find("Expect: 100-continue\r\n"), 22);
        slow.send(head);
        if (shape.expect_continue && slow.read_until("\r\n\r\n").find(" 100 ") == std::string::npos) return;
        // 2,000 bytes each half second: twice the least the rule takes.
        const std::string part(2000, 'x');
        while (!stop && !slow.answered()) {
          if (::send(slow.fd(), part.data(), part.size(), MSG_NOSIGNAL) <= 0) break;
          for (int wait = 0; wait < 5 && !stop; ++wait) std::this_thread::sleep_for(100ms);
        }
      });
    }
    std::this_thread::sleep_for(1s);  // the senders are on their way
    const test::HttpReply reply =
        test::http(server->port(), "POST", "/api/color-save", {{"Content-Type", "image/png"}, {"Content-Length", "100"}},
                   std::string(100, 'p'));
    EXPECT_EQ(reply.status, 200) << shape.name << ": " << reply.body;
    stop = true;
    for (std::thread& sender : senders) sender.join();
  }
}

}  // namespace
}  // namespace quorvel::backend
