// The route tables, guards and error mapping, driven over HTTP through the real listener and
// connection code, with stand-in handlers registered in this process.
#include "backend/http/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "backend/backend_harness.h"
#include "backend/http/guards.h"
#include "backend/http/listener.h"
#include "backend/http/reply.h"
#include "backend/http/route_table.h"
#include "backend/http/session.h"

namespace quorvel::backend {
namespace {

namespace fs = std::filesystem;
using test::http;
using test::HttpClient;
using test::HttpReply;
using Fields = std::vector<std::pair<std::string, std::string>>;

std::optional<Response> echo_json(Request& r) { return Response::json(200, {{"echo", r.json}}); }

// One server for the whole program: stand-in handlers for rows of several kinds, declared
// with the guards, limits and error rules of the real rows.
class Server {
 public:
  Server() : router_(site_.site(), routes_), listener_("127.0.0.1", 0) {
    auto add = [this](std::string key, RouteHandler handler, Guard guard = Guard::None, std::size_t limit = 0,
                      Errors errors = Errors::Own) {
      routes_.add(BoundRoute{std::move(key), guard, limit, errors, std::move(handler)});
    };
    constexpr std::size_t k16K = 16'384;
    add("POST /api/settings", echo_json, Guard::Origin, k16K, Errors::Shared);
    add("POST /api/prompt-agents", echo_json, Guard::Origin, 65'536, Errors::Shared);
    add("POST /api/generate", [](Request& r) -> std::optional<Response> {
      return Response::json(200, {{"echo", read_json_body(r)}});
    }, Guard::Json);
    add("POST /api/comfy-control", [](Request& r) -> std::optional<Response> {
      const std::string kind = r.json.value("throw", "");
      if (kind == "safe") throw ValidationError("设置内容无效");
      if (kind == "technical") throw ValidationError("[Errno 2] 找不到 No such file");
      if (kind == "type") (void)r.json.at("missing").get<int>();
      if (kind == "number") (void)std::stoi(r.json.value("n", ""));
      if (kind == "file") throw fs::filesystem_error("rename", std::make_error_code(std::errc::permission_denied));
      if (kind == "refused") throw std::runtime_error("engine: [Errno 111] Connection refused");
      throw std::runtime_error("boom");
    }, Guard::Origin, k16K, Errors::Shared);
    add("POST /api/history/annotations",
        [](Request&) -> std::optional<Response> { throw std::runtime_error("hidden detail"); }, Guard::Origin, k16K);
    add("POST /api/history/trash/empty", [](Request& r) -> std::optional<Response> {
      // A handler's own failure reply, not built through result().
      return Response::json(502, {{"error", "清空失败"}, {"details", r.json.value("details", "")}});
    }, Guard::Origin, k16K);
    add("GET /api/jobs/<id>/preview", [](Request&) -> std::optional<Response> { return std::nullopt; });
    add("GET /api/jobs/*", [](Request& r) -> std::optional<Response> {
      return Response::json(200, {{"route", "status"}, {"path", r.path}, {"query", r.query}});
    });
    add("DELETE /api/history", [](Request&) -> std::optional<Response> {
      return Response::json(200, {{"ok", true}});
    });
    // An image route: its data URL field decoded while the body is read.
    static constexpr DataUrlField kImage[] = {{"image", 16}};
    routes_.add(BoundRoute{"POST /api/upscale", Guard::Json, 4096, Errors::Own,
                           [](Request& r) -> std::optional<Response> {
                             const auto url = copy_streamed(r.json["image"]);
                             if (!url) return Response::json(200, {{"plain", r.json["image"]}});
                             return Response::json(200, {{"bytes", url->bytes},
                                                         {"kept", url->kept},
                                                         {"size", url->decoded_size},
                                                         {"raw_body", r.body.size()},
                                                         {"n", r.json["n"]}});
                           },
                           false, false, kImage});
    // Rows with places: a raw image body read by its handler after a check of the head, with places
    // that wait as long as a test needs; a JSON row and a row without a body, whose places wait
    // briefly.
    routes_.add(BoundRoute{"POST /api/color-save", Guard::Origin, 0, Errors::Own,
                           [](Request& r) -> std::optional<Response> {
                             if (content_type(r) != "image/png") return json_error(400, "图片过大或格式不支持");
                             if (!r.read_body(1 << 20)) return json_error(400, "图片过大或格式不支持");
                             return Response::json(200, {{"bytes", r.body.size()}});
                           },
                           false, false, {}, &held_places_});
    routes_.add(BoundRoute{"POST /api/outfit", Guard::Json, 4096, Errors::Own, echo_json, false, false, {}, &brief_places_});
    routes_.add(BoundRoute{"GET /api/body-swap/material-image", Guard::None, 0, Errors::Own,
                           [](Request&) -> std::optional<Response> { return Response::json(200, {{"ok", true}}); },
                           false, false, {}, &brief_places_});
    thread_ = std::thread([this] {
      listener_.run([this](platform::Socket socket, const std::string& peer) {
        {
          std::lock_guard lock(serving_lock_);
          ++serving_;
        }
        serve_connection(std::move(socket), peer, router_, listener_.port(), false);
        std::lock_guard lock(serving_lock_);
        --serving_;
        served_.notify_all();
      });
    });
  }
  int port() const { return listener_.port(); }
  BodyPlaces& held_places() { return held_places_; }
  BodyPlaces& brief_places() { return brief_places_; }

  // Stops accepting and waits for the connections still served to end; false when one is still
  // served after the wait (the server must then stay, as its thread uses it).
  bool stop() {
    listener_.stop();
    thread_.join();
    std::unique_lock lock(serving_lock_);
    return served_.wait_for(lock, std::chrono::seconds(30), [this] { return serving_ == 0; });
  }

 private:
  BodyPlaces held_places_{2, std::chrono::minutes(2)};
  BodyPlaces brief_places_{2, std::chrono::milliseconds(300)};
  test::SiteFixture site_;
  RouteTable routes_;
  Router router_;
  Listener listener_;
  std::thread thread_;
  std::mutex serving_lock_;
  std::condition_variable served_;
  int serving_ = 0;
};

Server* router_server = nullptr;

Server& server() {
  if (!router_server) router_server = new Server();
  return *router_server;
}

// The server goes once the tests are done, and its folder in the temporary folder with it.
class RouterServerEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!router_server) return;
    if (!router_server->stop()) {
      ADD_FAILURE() << "a connection to the router tests' server was still served 30 s after they ended";
      return;
    }
    delete router_server;
    router_server = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const router_server_end = ::testing::AddGlobalTestEnvironment(new RouterServerEnd);

int port() { return server().port(); }

std::string origin() { return "http://127.0.0.1:" + std::to_string(port()); }

Fields json_post(std::vector<std::pair<std::string, std::string>> extra = {}) {
  Fields f{{"Origin", origin()}, {"Content-Type", "application/json"}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

HttpReply post(const std::string& path, const Fields& fields, const std::string& body) {
  Fields all = fields;
  all.emplace_back("Content-Length", std::to_string(body.size()));
  return http(port(), "POST", path, all, body);
}

struct Case {
  std::string name;
  std::string path;
  Fields fields;
  std::string body;
  int status;
  std::string error;  // expected `error`, or empty for a success
};

TEST(RouterGuards, PostTable) {
  const std::string p = std::to_string(port());
  const std::string big(16'384 - 8, 'x');  // {"a":"…"} is exactly 16,384 bytes
  const std::vector<Case> cases = {
      {"settings without origin", "/api/settings", {{"Content-Type", "application/json"}}, R"({"a":1})", 403, "请求来源无效"},
      {"settings", "/api/settings", json_post(), R"({"a":1})", 200, ""},
      {"settings from localhost", "/api/settings",
       {{"Origin", "http://localhost:" + p}, {"Content-Type", "application/json; charset=utf-8"}}, R"({"a":1})", 200, ""},
      {"origin on another port", "/api/settings", {{"Origin", "http://127.0.0.1:1"}, {"Content-Type", "application/json"}},
       R"({"a":1})", 403, "请求来源无效"},
      {"text body", "/api/settings", {{"Origin", origin()}, {"Content-Type", "text/plain"}}, R"({"a":1})", 400, "请求内容无效"},
      {"array body", "/api/settings", json_post(), "[1,2]", 400, "请求内容无效"},
      {"bare NaN", "/api/settings", json_post(), R"({"a": NaN})", 400, "请求参数包含无效数值"},
      {"bare -Infinity", "/api/settings", json_post(), R"({"a": [1, -Infinity]})", 400, "请求参数包含无效数值"},
      {"NaN as text is fine", "/api/settings", json_post(), R"({"a": "NaN"})", 200, ""},
      {"broken JSON", "/api/settings", json_post(), R"({"a": )", 400, "请求格式无效"},
      {"broken UTF-8", "/api/settings", json_post(), "{\"a\": \"\xff\"}", 400, "请求格式无效"},
      {"deep nesting", "/api/settings", json_post(), "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", 400,
       "请求格式无效"},
      {"empty body", "/api/settings", json_post(), "", 400, "请求内容无效"},
      {"body at the limit", "/api/settings", json_post(), R"({"a":")" + big + R"("})", 200, ""},
      {"body over the limit", "/api/settings", json_post(), R"({"a":")" + big + R"(x"})", 400, "请求内容无效"},
      {"larger limit of the agents route", "/api/prompt-agents", json_post(), R"({"a":")" + std::string(40'000, 'x') + R"("})",
       200, ""},
      {"generate from a local tool", "/api/generate", {{"Content-Type", "application/json"}}, R"({"a":1})", 200, ""},
      {"generate cross-site", "/api/generate", {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "cross-site"}},
       R"({"a":1})", 403, "请求来源无效"},
      {"generate same-origin", "/api/generate", json_post({{"Sec-Fetch-Site", "same-origin"}}), R"({"a":1})", 200, ""},
      {"generate foreign origin", "/api/generate", {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
       R"({"a":1})", 403, "请求来源无效"},
      {"generate as text", "/api/generate", {{"Origin", origin()}, {"Content-Type", "text/plain"}}, R"({"a":1})", 400,
       "请求格式无效"},
      {"unknown path", "/api/nothing", json_post(), R"({"a":1})", 404, "接口不存在"},
      {"row without a handler", "/api/retouch", json_post(), R"({"a":1})", 404, "接口不存在"},
      {"shared group: safe message", "/api/comfy-control", json_post(), R"({"throw":"safe"})", 400, "设置内容无效"},
      {"shared group: technical message", "/api/comfy-control", json_post(), R"({"throw":"technical"})", 400, "请求参数无效"},
      {"shared group: wrong structure", "/api/comfy-control", json_post(), R"({"throw":"type"})", 400, "请求参数无效"},
      {"shared group: number text", "/api/comfy-control", json_post(), R"({"throw":"number","n":"abc"})", 400, "请求参数无效"},
      {"shared group: file system", "/api/comfy-control", json_post(), R"({"throw":"file"})", 400,
       "操作失败，请检查文件位置和权限"},
      {"shared group: refused engine", "/api/comfy-control", json_post(), R"({"throw":"refused"})", 502,
       "无法连接 ComfyUI，请到设置中启动后重试"},
      {"shared group: other failure", "/api/comfy-control", json_post(), R"({"throw":"other"})", 502, "操作失败"},
      {"stray exception", "/api/history/annotations", json_post(), R"({"a":1})", 500, "操作失败"},
      {"own reply, engine refused", "/api/history/trash/empty", json_post(), R"({"details":"[WinError 10061] 积极拒绝"})",
       502, "无法连接 ComfyUI，请到设置中启动后重试"},
      {"own reply, other details", "/api/history/trash/empty", json_post(), R"({"details":"disk full"})", 502, "清空失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = post(c.path, c.fields, c.body);
    EXPECT_EQ(reply.status, c.status);
    const auto body = reply.json();
    ASSERT_TRUE(body.is_object()) << reply.body;
    if (c.error.empty()) {
      EXPECT_FALSE(body.contains("error")) << reply.body;
    } else {
      EXPECT_EQ(body.value("error", ""), c.error);
    }
  }
  EXPECT_EQ(post("/api/comfy-control", json_post(), R"({"throw":"other"})").json()["details"], "boom");
  EXPECT_FALSE(post("/api/history/annotations", json_post(), R"({"a":1})").json().contains("details"));
  EXPECT_EQ(post("/api/settings", json_post(), R"({"a":[1,{"b":"雪"}]})").json()["echo"]["a"][1]["b"], "雪");
}

// A number beyond the double range is invalid JSON, whichever way the route reads its body.
TEST(RouterGuards, NumbersOutsideTheDoubleRangeAreInvalidJson) {
  const std::vector<std::string> bodies = {R"({"a":1e400})", R"({"a":-1e400})", R"({"a":[1e999]})",
                                           R"({"image":"data:,YWJj","n":{"b":-2.5e308}})"};
  const std::vector<std::pair<std::string, Fields>> routes = {
      {"/api/settings", json_post()}, {"/api/generate", json_post()}, {"/api/upscale", json_post()},
      {"/api/history/annotations", json_post()}};
  for (const auto& [path, fields] : routes) {
    for (const std::string& body : bodies) {
      SCOPED_TRACE(path + " " + body);
      const HttpReply reply = post(path, fields, body);
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.json().value("error", ""), "请求格式无效") << reply.body;
    }
  }
  // The largest doubles themselves are fine.
  EXPECT_EQ(post("/api/settings", json_post(), R"({"a":1.7e308,"b":-1e-400})").status, 200);
}

TEST(RouterGuards, BodyLengthRules) {
  // A large refused body is never read, and the reply still reaches the client.
  const HttpReply large = post("/api/settings", json_post(), R"({"a":")" + std::string(3'000'000, 'x') + R"("})");
  EXPECT_EQ(large.status, 400);
  EXPECT_EQ(large.json()["error"], "请求内容无效");
  EXPECT_TRUE(large.closed);

  HttpClient client(port());
  client.send_raw("POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\nOrigin: " + origin() +
                  "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n");
  const HttpReply chunked = client.read_reply();
  EXPECT_EQ(chunked.status, 400);
  EXPECT_EQ(chunked.json()["error"], "请求内容无效");
  // A length that is no number is refused like any other malformed request: JSON, and the end.
  for (const std::string length : {"12abc", "abc", "-1", "1 2"}) {
    const HttpReply reply = http(port(), "POST", "/api/settings", json_post({{"Content-Length", length}}));
    EXPECT_EQ(reply.status, 400) << length;
    EXPECT_EQ(reply.json()["error"], "请求内容无效") << length;
    EXPECT_TRUE(reply.closed) << length;
  }
}

TEST(RouterGuards, DataUrlFieldsAreDecodedWhileTheBodyIsRead) {
  const HttpReply small = post("/api/upscale", json_post(), R"({"image":"data:image/png;base64,YWJj","n":[1]})");
  ASSERT_EQ(small.status, 200);
  EXPECT_EQ(small.json()["bytes"], "abc");
  EXPECT_EQ(small.json()["raw_body"], 0);  // the body text is not kept
  EXPECT_EQ(small.json()["n"], nlohmann::json::array({1}));
  // Beyond the kept size the value is only measured; the route's own check refuses it.
  const HttpReply large = post("/api/upscale", json_post(), R"({"image":"data:,)" + std::string(2000, 'A') + R"("})");
  EXPECT_EQ(large.json()["kept"], false);
  EXPECT_EQ(large.json()["size"], 1500);
  EXPECT_EQ(post("/api/upscale", json_post(), R"({"image":5})").json()["plain"], 5);
  // What the JSON reader refuses, refused alike.
  EXPECT_EQ(post("/api/upscale", json_post(), "{\"image\":\"data:,YW\x01Jj\"}").json()["error"], "请求格式无效");
  EXPECT_EQ(post("/api/upscale", json_post(), R"({"x":NaN,"image":"data:,YWJj"})").json()["error"],
            "请求参数包含无效数值");
  EXPECT_EQ(post("/api/upscale", json_post(), R"(["data:,YWJj"])").json()["error"], "请求内容无效");
  const HttpReply over = post("/api/upscale", json_post(), R"({"image":"data:,)" + std::string(5000, 'A') + R"("})");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.json()["error"], "请求内容无效");
  EXPECT_TRUE(over.closed);
}

// The head of a POST whose client waits for "100 Continue" before it sends its body.
std::string waiting_head(const std::string& path, const std::string& type, std::size_t length) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\nOrigin: " + origin() +
         "\r\nContent-Type: " + type + "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// However many requests are on their way, each is asked for its body at once; with every place
// taken, each then waits for one and is served when one goes; refusals that need only the head are
// not held up.
TEST(RouterPlaces, RequestsWaitForAPlaceOnceTheirBodiesHaveCome) {
  const std::string png(1000, 'p');
  std::optional<BodyPlaces::Held> one = server().held_places().take(), other = server().held_places().take();
  ASSERT_TRUE(one && other);
  HttpClient first(port()), second(port()), third(port());
  for (HttpClient* client : {&first, &second, &third}) {
    client->send_raw(waiting_head("/api/color-save", "image/png", png.size()));
    ASSERT_EQ(client->read_reply(true).status, 100);
    client->send_raw(png);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server().held_places().waiting() != 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server().held_places().waiting(), 3u) << "the three wait for a place once their bodies came";

  // The head's own refusals come at once.
  HttpReply reply = post("/api/color-save", {{"Origin", origin()}, {"Content-Type", "text/plain"}}, png);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json()["error"], "图片过大或格式不支持");
  reply = post("/api/color-save", {{"Origin", origin()}, {"Content-Type", "image/png"}}, std::string((1 << 20) + 1, 'p'));
  EXPECT_EQ(reply.json()["error"], "图片过大或格式不支持");
  EXPECT_EQ(post("/api/color-save", {{"Content-Type", "image/png"}}, png).status, 403);

  // One place goes: the three are served in turn; the connections serve on.
  one.reset();
  for (HttpClient* client : {&first, &second, &third}) {
    reply = client->read_reply();
    EXPECT_EQ(reply.json()["bytes"], png.size());
    EXPECT_FALSE(reply.closed);
  }
  other.reset();
  EXPECT_EQ(server().held_places().waiting(), 0u);
  for (HttpClient* client : {&first, &second, &third}) EXPECT_EQ(client->request("GET", "/api/jobs/abc").status, 200);
}

// A request that finds no place within the wait is refused with the message to try again once its
// body has come, and its connection serves on. A request without a body takes its place before its
// handler.
TEST(RouterPlaces, NoPlaceInTimeIsRefusedAndTheConnectionServesOn) {
  const std::string body = R"({"a":1})";
  std::optional<BodyPlaces::Held> one = server().brief_places().take(), other = server().brief_places().take();
  ASSERT_TRUE(one && other);
  HttpClient third(port());
  HttpReply reply = third.request("POST", "/api/outfit", json_post({{"Content-Length", std::to_string(body.size())}}), body);
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json()["error"], kNoPlace);
  EXPECT_FALSE(reply.closed);
  EXPECT_EQ(third.request("GET", "/api/jobs/abc").status, 200);

  HttpClient fourth(port());
  fourth.send_raw(waiting_head("/api/outfit", "application/json", body.size()));
  ASSERT_EQ(fourth.read_reply(true).status, 100);
  fourth.send_raw(body);
  reply = fourth.read_reply();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json()["error"], kNoPlace);
  EXPECT_FALSE(reply.closed);

  reply = http(port(), "GET", "/api/body-swap/material-image");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json()["error"], kNoPlace);
  // Over the route's limit: refused by the head, without waiting.
  reply = post("/api/outfit", json_post(), std::string(5000, ' '));
  EXPECT_EQ(reply.json()["error"], "请求内容无效");

  one.reset();
  other.reset();
  EXPECT_EQ(post("/api/outfit", json_post(), body).status, 200);
  EXPECT_EQ(http(port(), "GET", "/api/body-swap/material-image").status, 200);
}

TEST(RouterGuards, HostMustNameThisListener) {
  const std::string p = std::to_string(port());
  EXPECT_EQ(http(port(), "GET", "/", {{"Host", "evil.example:" + p}}).status, 403);
  EXPECT_EQ(http(port(), "GET", "/", {{"Host", "127.0.0.1:1"}}).json()["error"], "请求来源无效");
  EXPECT_EQ(http(port(), "HEAD", "/", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(post("/api/generate", {{"Host", "attacker.example:" + p}, {"Content-Type", "application/json"}}, "{}").status,
            403);
  EXPECT_EQ(http(port(), "GET", "/", {{"Host", "LOCALHOST:" + p}}).status, 200);
  EXPECT_EQ(http(port(), "GET", "/", {{"Host", ""}}).status, 200);  // no Host at all (HTTP/1.0 style tools)

  // Two Host headers are refused whatever their order, never "first wins".
  for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{
           {"127.0.0.1:" + p, "evil.example"}, {"evil.example", "127.0.0.1:" + p}, {"127.0.0.1:" + p, "127.0.0.1:" + p}}) {
    HttpClient client(port());
    client.send_raw("GET /api/desktop-info HTTP/1.1\r\nHost: " + first + "\r\nHost: " + second + "\r\n\r\n");
    const HttpReply reply = client.read_reply();
    EXPECT_EQ(reply.status, 400) << first << " " << second;
    EXPECT_EQ(reply.json()["error"], "请求内容无效");
    EXPECT_TRUE(reply.closed);
  }
}

TEST(RouterDispatch, GetHeadDeleteAndOtherMethods) {
  // Unknown GET paths are static 404 pages; unknown POST and DELETE paths are JSON.
  const HttpReply unknown = http(port(), "GET", "/api/nothing");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_NE(unknown.header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_EQ(http(port(), "DELETE", "/api/history").json()["ok"], true);
  EXPECT_EQ(http(port(), "DELETE", "/api/other").json()["error"], "接口不存在");
  EXPECT_EQ(http(port(), "PUT", "/").status, 501);
  // HEAD never reaches API handlers.
  EXPECT_EQ(http(port(), "HEAD", "/api/jobs/x").status, 404);
  // A declining handler passes the request on to the next row.
  const std::string id = "0123abcd-0123-4567-89ab-0123456789ab";
  const HttpReply preview = http(port(), "GET", "/api/jobs/" + id + "/preview?v=2");
  EXPECT_EQ(preview.json()["route"], "status");
  EXPECT_EQ(preview.json()["query"], "v=2");
}

TEST(RouterDispatch, SidecarNamesAreHiddenInAnyCase) {
  for (const std::string path : {"/.quorvel-trash", "/x/.QUORVEL-Trash/a.png", "/api/a%2F.Quorvel-History.json",
                                 "/dir%5c.quorvel-projects.json", "/.quorvel-character-boards.JSON?x=1"}) {
    SCOPED_TRACE(path);
    const HttpReply reply = http(port(), "GET", path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.json()["error"], "接口不存在");
  }
  EXPECT_TRUE(names_hidden_sidecar("/a/.quorvel-trash/"));
  EXPECT_FALSE(names_hidden_sidecar("/a/.quorvel-trash-old"));
}

TEST(RouterDispatch, KeepAliveAndUnreadBodies) {
  HttpClient client(port());
  for (int i = 0; i < 3; ++i) {
    const HttpReply reply = client.request("GET", "/api/jobs/abc");
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.closed);
  }
  // The unknown route never reads the body, so the connection must end after the reply.
  const HttpReply refused = client.request("POST", "/api/nothing", {{"Content-Length", "5"}}, "12345");
  EXPECT_EQ(refused.status, 404);
  EXPECT_TRUE(refused.closed);
}

TEST(RouterDispatch, QueryParameters) {
  Request request;
  request.query = "scope=a+b%2Bc&empty&bad=%zz%4&last=%E9%9B%AA&scope=second";
  const struct {
    std::string name;
    std::optional<std::string> value;
  } cases[] = {
      {"scope", "a b+c"}, {"empty", ""}, {"bad", "%zz%4"}, {"last", "雪"}, {"missing", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request.query_param(c.name), c.value) << c.name;
  }
}

TEST(RouterDispatch, JobIds) {
  EXPECT_TRUE(is_job_id("0123abcd-0123-4567-89ab-0123456789ab"));
  EXPECT_FALSE(is_job_id("0123ABCD-0123-4567-89ab-0123456789ab"));
  EXPECT_FALSE(is_job_id("0123abcd-0123-4567-89ab-0123456789a"));
}

TEST(RouteDeclarations, EveryDeclaredKeyIsInTheOrderOnce) {
  const auto stand_in = [](Request&) -> std::optional<Response> { return std::nullopt; };
  RouteTable sound;
  for (const char* key : {"GET /api/settings", "POST /api/settings", "GET /api/jobs/<id>/preview", "DELETE /api/history"}) {
    sound.add(BoundRoute{key, Guard::None, 0, Errors::Own, stand_in});
  }
  EXPECT_TRUE(route_problems(sound).empty());

  RouteTable faulty;
  for (const char* key : {"GET /api/setings", "POST /api/settings", "POST /api/settings", "POST /api/settings",
                          "PUT /api/settings", "GET <hidden sidecars>"}) {
    faulty.add(BoundRoute{key, Guard::None, 0, Errors::Own, stand_in});
  }
  EXPECT_EQ(route_problems(faulty), (std::vector<std::string>{
                                        "route GET /api/setings is not in the dispatch order",
                                        "route POST /api/settings is declared twice",
                                        "route PUT /api/settings is not in the dispatch order",
                                        "route GET <hidden sidecars> is not in the dispatch order",
                                    }));
}

}  // namespace
}  // namespace quorvel::backend
