// The gate of the second listener, step by step, on requests built in the test.
#include "backend/lan/gate.h"

#include <gtest/gtest.h>

#include "backend/lan/lan_access.h"
#include "platform/net.h"
#include "platform/system_info.h"
#include "test_support.h"

namespace quorvel::backend::lan {
namespace {

using namespace std::chrono_literals;

// A Host header is accepted only with this port, so the two constants must agree.
constexpr int kPort = 8796;
const std::string kHost = "192.168.77.1:8796";

struct GateFixture {
  test::TempDir dir;
  std::shared_ptr<LanAccess> lan = std::make_shared<LanAccess>(dir / "lan-access.json", nullptr, [] {
    platform::AdapterAddress eth8;
    eth8.adapter = "eth8";
    eth8.address = "198.51.100.1";
    eth8.address_bits = 0xC6336401;
    eth8.netmask_bits = 0xFFFFFF00;
    eth8.up = true;
    return std::vector<platform::AdapterAddress>{eth8};
  });
  // code is filled by switch_on; cookie holds the name=value pair from log_in and is sent with
  // every later request.
  std::string code;
  std::string cookie;

  Request request(std::string method, std::string path, std::string peer = "192.168.77.9") const {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.client = std::move(peer);
    r.local_address = "192.168.77.1";
    r.listen_port = kPort;
    r.is_lan = true;
    r.headers.emplace("Host", kHost);
    if (!cookie.empty()) r.headers.emplace("Cookie", cookie);
    return r;
  }
  Request login_request(const std::string& body) const {
    Request r = request("POST", "/api/lan-login");
    // A login needs an Origin that matches the host, a JSON content type and a length equal to the
    // body size.
    r.headers.emplace("Origin", "http://" + kHost);
    r.headers.emplace("Content-Type", "application/json");
    r.headers.emplace("Content-Length", std::to_string(body.size()));
    r.body = body;
    r.body_read = true;
    return r;
  }
  std::optional<Response> gate(Request r) const { return lan_gate(r, *lan, 0ms); }
  // Switching on through update returns the new code, which log_in then sends.
  void switch_on() { code = lan->update(true, false, nullptr)["code"]; }
  void log_in() {
    const auto reply = gate(login_request(nlohmann::json{{"code", code}}.dump()));
    ASSERT_TRUE(reply && reply->status == 200);
    const std::string set = *reply->header("Set-Cookie");
    // Set-Cookie also carries attributes; only the part before the first ';' is sent back in
    // Cookie.
    cookie = set.substr(0, set.find(';'));
  }
};

std::string error_of(const std::optional<Response>& r) {
  // An empty optional means the gate let the request through, shown as "<passed>".
  return r ? nlohmann::json::parse(r->body).value("error", "") : "<passed>";
}

TEST(LanGate, PeerAndHostComeFirst) {
  GateFixture f;
  // A public peer address is refused with 403, and the connection is closed.
  auto r = f.gate(f.request("GET", "/__lan/login", "203.0.113.7"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(error_of(r), "仅允许同一局域网内的设备访问");
  EXPECT_TRUE(r->close_connection);
  // A public network on a shareable adapter counts as local.
  EXPECT_EQ(f.gate(f.request("GET", "/__lan/login", "198.51.100.20"))->status, 200);
  // A foreign name, the wrong port and a missing Host header all give the same refusal.
  for (const std::string host : {"evil.example:8796", "192.168.77.1:80", ""}) {
    Request req = f.request("GET", "/__lan/login");
    req.headers.erase("Host");
    if (!host.empty()) req.headers.emplace("Host", host);
    r = f.gate(req);
    EXPECT_EQ(r->status, 403) << host;
    EXPECT_EQ(error_of(r), "请求来源无效") << host;
  }
  Request named = f.request("GET", "/__lan/login");
  // The machine's own name with ".local" and the listening port is accepted.
  named.headers["Host"] = platform::host_name() + ".local:8796";
  EXPECT_EQ(f.gate(named)->status, 200);
}

TEST(LanGate, BeforeLogin) {
  GateFixture f;
  const auto page = f.gate(f.request("GET", "/__lan/login"));
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("X-Frame-Options"), "DENY");
  EXPECT_NE(page->body.find("连接到羽澄"), std::string::npos);
  // The favicon passes before login.
  EXPECT_FALSE(f.gate(f.request("GET", "/favicon.ico")));
  // Before switching on, even the root gets the switched-off error rather than a redirect.
  EXPECT_EQ(error_of(f.gate(f.request("GET", "/"))), "局域网访问未开启");
  f.switch_on();
  const auto redirect = f.gate(f.request("GET", "/"));
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->header("Location"), "/__lan/login");
  EXPECT_EQ(redirect->header("Content-Length"), "0");
  // Once switched on, pages and files redirect to the login page, while API calls get 401 with an
  // error body.
  EXPECT_EQ(f.gate(f.request("HEAD", "/app.js"))->status, 302);
  const auto api = f.gate(f.request("GET", "/api/history"));
  EXPECT_EQ(api->status, 401);
  EXPECT_EQ(error_of(api), "请先输入访问码");
  EXPECT_EQ(f.gate(f.request("DELETE", "/api/history"))->status, 401);
  // PUT is not handled by the gate at all.
  EXPECT_FALSE(f.gate(f.request("PUT", "/")));  // left to the router's 501
}

TEST(LanGate, Login) {
  GateFixture f;
  f.switch_on();
  Request foreign = f.login_request(nlohmann::json{{"code", f.code}}.dump());
  foreign.headers["Origin"] = "http://evil.example";
  EXPECT_EQ(f.gate(foreign)->status, 403);
  // A wrong code gets 403; a body that is not a JSON object, or one of 1025 bytes, gets 400.
  const auto wrong = f.gate(f.login_request(R"({"code": "NOPE"})"));
  EXPECT_EQ(wrong->status, 403);
  EXPECT_EQ(error_of(wrong), "访问码不正确");
  EXPECT_EQ(f.gate(f.login_request("[1]"))->status, 400);
  EXPECT_EQ(f.gate(f.login_request(std::string(1025, ' ')))->status, 400);
  // An ASCII space before the code and an ideographic space after it are trimmed.
  const auto ok = f.gate(f.login_request(nlohmann::json{{"code", " " + f.code + "\u3000"}}.dump()));
  ASSERT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true})");
  EXPECT_EQ(ok->header("Cache-Control"), "no-store");
  EXPECT_EQ(ok->header("Content-Type"), "application/json; charset=utf-8");
  const std::string cookie = *ok->header("Set-Cookie");
  // The cookie is this template with a 43-character token after "quorvel_lan=" and a Max-Age of
  // 2592000 seconds, which is 30 days.
  EXPECT_EQ(cookie.size(), std::string("quorvel_lan=; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000").size() + 43);
}

TEST(LanGate, WithASession) {
  GateFixture f;
  f.switch_on();
  f.log_in();
  // With a session, host-only settings stay refused even when percent-encoded. Paths with encoded
  // slashes, dots or NUL bytes, .py files and workflow files are refused as missing.
  const struct {
    std::string method, path;
    int status;  // 0: passed on
    std::string error;
  } cases[] = {
      {"POST", "/api/settings", 403, "局域网设备不能修改此设置，请在主机上操作"},
      {"POST", "/api/history/trash/empty", 403, "局域网设备不能修改此设置，请在主机上操作"},
      {"POST", "/api/lan-access", 403, "局域网设备不能修改此设置，请在主机上操作"},
      {"POST", "/api/%73ettings", 403, "局域网设备不能修改此设置，请在主机上操作"},
      {"GET", "/api/settings", 0, ""},
      {"DELETE", "/api/history", 0, ""},
      {"POST", "/api/generate", 0, ""},
      {"GET", "/", 0, ""},
      {"GET", "/app.js", 0, ""},
      {"HEAD", "/sounds/done.wav", 0, ""},
      {"GET", "/server.py", 404, "文件不存在"},
      {"GET", "/workflows/a.json", 404, "文件不存在"},
      {"GET", "/%2e%2e/secret.js", 404, "文件不存在"},
      {"GET", "/sounds%2Fdone.wav", 404, "文件不存在"},
      {"GET", "/app%00.js", 404, "文件不存在"},
      {"GET", "/api%2Fsettings", 404, "文件不存在"},
      // Long names are looked at in one pass: passed on to the file server, or refused.
      {"GET", "/" + std::string(30'000, 'a') + ".html", 0, ""},
      {"GET", "/" + std::string(1 << 20, 'a') + ".html", 0, ""},
      {"GET", "/" + std::string(1 << 20, 'a') + ".py", 404, "文件不存在"},
  };
  for (const auto& c : cases) {
    const auto r = f.gate(f.request(c.method, c.path));
    SCOPED_TRACE(c.method + " " + c.path);
    if (c.status == 0) {
      // If the gate answered instead, its error text is printed.
      EXPECT_FALSE(r) << error_of(r);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  // Switched off: the session no longer opens anything.
  f.lan->update(false, false, nullptr);
  // Switching off must end access for the session logged in above.
  EXPECT_EQ(error_of(f.gate(f.request("GET", "/api/settings"))), "局域网访问未开启");
}

TEST(LanGate, LoginPageTexts) {
  // These checks pin the login page's language, labels, input limits, icon links, script calls and
  // colours.
  const std::string_view page = login_page();
  for (const char* text :
       {"<html lang=\"zh-CN\">", "<title>羽澄 Quorvel · 局域网访问</title>", "连接到羽澄",
        "请输入主机「设置 → 局域网访问」中显示的访问码", ">访问码</label>", ">进入</button>", "role=\"alert\"",
        "autocomplete=\"one-time-code\"", "maxlength=\"16\"", "/favicon.ico?v=2026-11-23-logo2",
        "/brand-icon.png?v=2026-11-23-logo2", "sizes=\"180x180\" href=\"/apple-touch-icon.png?v=2026-11-23-logo2\"",
        "\"/api/lan-login\"", "window.location.replace(\"/\")", "\"登录失败\"", "#a6f783", "#ff8c8c", "#17171a",
        "#101012", "#2a2a2e", "max-width: 380px", "border-radius: 16px"}) {
    EXPECT_NE(page.find(text), std::string_view::npos) << text;
  }
}

}  // namespace
}  // namespace quorvel::backend::lan
