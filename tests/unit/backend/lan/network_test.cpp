// The real program with local-network access on, each test in a network namespace of its
// own: 192.168.77.0/24 on the loopback adapter lets a client bind any address of it and play
// a device; 203.0.113.7 plays a public peer; veth pairs feed the adapter list. The ports of
// the namespace are private, so the fixed ports of the second listener are free to use.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "backend/backend_harness.h"
#include "platform/process.h"
#include "test_support.h"

namespace quorvel::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackendProcess;
using test::HttpClient;
using test::HttpReply;
using test::SiteFixture;

constexpr const char* kHostAddress = "192.168.77.1";
constexpr const char* kDevice = "192.168.77.9";
constexpr const char* kCode = "K7MPQ2XA";

std::string ip_program() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "ip";
}

void ip(const std::string& args) {
  platform::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", ip_program() + " " + args};
  const platform::RunResult r = platform::run(o, 10s);
  ASSERT_EQ(r.exit_code, 0) << "ip " << args << ": " << r.err;
}

// Runs `body` on a thread moved into a new network namespace; everything it starts and every
// socket it opens lives there. Refused (not root): the test fails.
void in_network_namespace(const std::function<void()>& body) {
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot make a network namespace (unshare --net needs root): " << std::strerror(errno);
      return;
    }
    ip("link set lo up");
    ip("addr add 192.168.77.1/24 dev lo");
    ip("addr add 203.0.113.7/32 dev lo");
    ip("link add eth9 type veth peer name v9");
    ip("addr add 192.168.78.1/24 dev eth9");
    ip("link add eth8 type veth peer name v8");
    ip("addr add 198.51.100.1/24 dev eth8");
    ip("link add docker0 type veth peer name v0");
    ip("addr add 172.17.0.1/16 dev docker0");
    for (const char* name : {"eth9", "v9", "eth8", "v8", "docker0", "v0"}) ip(std::string("link set ") + name + " up");
    if (::testing::Test::HasFatalFailure()) return;
    body();
  });
  thread.join();
}

HttpReply device(int port, const std::string& method, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = {},
                 const std::string& source = kDevice) {
  HttpClient client(kHostAddress, port, source);
  headers.emplace_back("Host", std::string(kHostAddress) + ":" + std::to_string(port));
  return client.request(method, target, std::move(headers), body);
}

HttpReply local_post(int port, const std::string& target, const nlohmann::json& body) {
  HttpClient client(port);
  const std::string text = body.dump();
  return client.request("POST", target,
                        {{"Origin", "http://127.0.0.1:" + std::to_string(port)},
                         {"Content-Type", "application/json"},
                         {"Content-Length", std::to_string(text.size())}},
                        text);
}

nlohmann::json lan_state(int port) { return test::http(port, "GET", "/api/lan-access").json(); }

struct LanSite {
  SiteFixture site;
  LanSite() {
    test::write_file(site.site() / "favicon.ico", "icon");
    test::write_file(site.config() / "lan-access.json",
                     nlohmann::json{{"enabled", true}, {"code", kCode}, {"port", 8796}}.dump());
  }
  std::map<std::string, std::string> env() const { return {{"QUORVEL_CONFIG_DIR", site.config().string()}}; }
};

// A listening socket on 0.0.0.0:port of the namespace, held by "another program".
int occupy(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ADD_FAILURE() << "cannot occupy port " << port;
  }
  return fd;
}

// True when a connection from `source` is closed without a reply to its request.
bool closed_unanswered(int port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  ::inet_pton(AF_INET, kHostAddress, &remote.sin_addr);
  remote.sin_port = htons(static_cast<uint16_t>(port));
  bool closed = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    const std::string request = "GET /favicon.ico HTTP/1.1\r\nHost: 192.168.77.1:" + std::to_string(port) + "\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char byte;
    closed = ::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
  }
  ::close(fd);
  return closed;
}

TEST(LanNetwork, DevicesThroughTheSecondListener) {
  in_network_namespace([] {
    LanSite fixture;
    const int taken = occupy(8796);
    BackendProcess backend(fixture.site.site(), fixture.env());
    const nlohmann::json state = lan_state(backend.port());
    ASSERT_EQ(state["running"], true) << state.dump() << backend.log();
    const int port = state["port"];
    EXPECT_EQ(port, 8797);  // the stored 8796 is taken
    EXPECT_EQ(state["code"], kCode);
    EXPECT_EQ(state["lan_client"], false);
    EXPECT_EQ(state["addresses"], nlohmann::json::parse(R"([{"interface":"eth9","address":"192.168.78.1"},
                                                           {"interface":"eth8","address":"198.51.100.1"}])"));
    ::close(taken);

    // Before logging in.
    HttpReply r = device(port, "GET", "/");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "/__lan/login");
    EXPECT_EQ(r.header("Content-Length"), "0");
    r = device(port, "GET", "/api/history");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["error"], "请先输入访问码");
    EXPECT_EQ(device(port, "GET", "/favicon.ico").status, 200);
    r = device(port, "GET", "/__lan/login");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("羽澄 Quorvel · 局域网访问"), std::string::npos);

    // Peers outside the local network and pages under another name.
    r = device(port, "GET", "/__lan/login", {}, {}, "203.0.113.7");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json()["error"], "仅允许同一局域网内的设备访问");
    EXPECT_TRUE(r.closed);
    // A public network numbered on a shareable adapter is local.
    EXPECT_EQ(device(port, "GET", "/__lan/login", {}, {}, "198.51.100.1").status, 200);
    {
      HttpClient client(kHostAddress, port, kDevice);
      r = client.request("GET", "/__lan/login", {{"Host", "evil.example:" + std::to_string(port)}});
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.json()["error"], "请求来源无效");
    }

    // Logging in with the code typed loosely.
    const std::string origin = "http://" + std::string(kHostAddress) + ":" + std::to_string(port);
    const std::string body = nlohmann::json{{"code", "  k7mpq2xa\u3000"}}.dump();
    r = device(port, "POST", "/api/lan-login",
               {{"Origin", origin}, {"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}},
               body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})");
    const std::string set_cookie = r.header("Set-Cookie");
    ASSERT_EQ(set_cookie.size(), 12 + 43 + 52u) << set_cookie;
    EXPECT_EQ(set_cookie.substr(0, 12), "quorvel_lan=");
    EXPECT_EQ(set_cookie.substr(55), "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
    const std::string cookie = set_cookie.substr(0, 55);

    const std::string settings = R"({"output_dir": "x"})";
    // A long media type in a reference, from the device and from the host's own page.
    const nlohmann::json long_type = {{"extra_prompt", "a cat"},
                                      {"person", "data:image/" + std::string(60'000, 'a') + ",AAAA"}};
    const struct {
      std::string method, target, body;
      int status;
      std::string error;
    } cases[] = {
        {"POST", "/api/settings", settings, 403, "局域网设备不能修改此设置，请在主机上操作"},
        {"POST", "/api/history/trash/empty", "{}", 403, "局域网设备不能修改此设置，请在主机上操作"},
        {"GET", "/api/settings", "", 200, ""},
        {"GET", "/server.py", "", 404, "文件不存在"},
        // Allowed through to the route, which reads the name.
        {"DELETE", "/api/history", R"({"filename": "x"})", 400, "图片名称无效"},
        {"GET", "/api/comfy-logs", "", 403, "局域网客户端不可查看主机日志"},
        {"GET", "/", "", 200, ""},
        // Long paths and data URLs are looked at in one pass; the service answers and lives on.
        {"GET", "/" + std::string(30'000, 'a') + ".html", "", 404, ""},
        {"POST", "/api/img2img", long_type.dump(), 400, "参考图片必须使用上传图片格式"},
        {"GET", "/api/settings", "", 200, ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.target);
      r = device(port, c.method, c.target,
                 {{"Cookie", cookie},
                  {"Origin", origin},
                  {"Content-Type", "application/json"},
                  {"Content-Length", std::to_string(c.body.size())}},
                 c.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (!c.error.empty()) {
        EXPECT_EQ(r.json()["error"], c.error);
      }
    }
    r = local_post(backend.port(), "/api/img2img", long_type);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "参考图片必须使用上传图片格式");
    EXPECT_EQ(device(port, "GET", "/api/lan-access", {{"Cookie", cookie}}).json(),
              nlohmann::json::parse(R"({"lan_client": true, "enabled": true})"));
    EXPECT_FALSE(device(port, "GET", "/api/desktop-info", {{"Cookie", cookie}}).json().contains("config_dir"));
    EXPECT_TRUE(test::http(backend.port(), "GET", "/api/desktop-info").json().contains("config_dir"));
    EXPECT_EQ(lan_state(backend.port())["devices"], 1);

    // Off and on again: the code stays, the sessions end.
    r = local_post(backend.port(), "/api/lan-access", {{"enabled", false}});
    EXPECT_EQ(r.json()["running"], false);
    EXPECT_THROW(HttpClient(kHostAddress, port, kDevice), std::runtime_error);
    r = local_post(backend.port(), "/api/lan-access", {{"enabled", true}});
    EXPECT_EQ(r.json()["running"], true);
    EXPECT_EQ(r.json()["code"], kCode);
    EXPECT_EQ(r.json()["devices"], 0);
    const int again = r.json()["port"];
    EXPECT_EQ(device(again, "GET", "/api/settings", {{"Cookie", cookie}}).status, 401);
    r = local_post(backend.port(), "/api/lan-access", {{"enabled", "yes"}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], "设置无效");
  });
}

TEST(LanNetwork, ConnectionCapsPerPeer) {
  in_network_namespace([] {
    LanSite fixture;
    BackendProcess backend(fixture.site.site(), fixture.env());
    const int port = lan_state(backend.port())["port"];
    ASSERT_EQ(port, 8796);
    std::vector<std::unique_ptr<HttpClient>> held;
    for (int i = 0; i < 16; ++i) held.push_back(std::make_unique<HttpClient>(kHostAddress, port, kDevice));
    // Every held connection is being served before the next one is counted.
    EXPECT_EQ(held.back()->request("GET", "/favicon.ico", {{"Host", std::string(kHostAddress) + ":8796"}}).status, 200);
    EXPECT_TRUE(closed_unanswered(port, kDevice));
    // Another device is not affected.
    EXPECT_EQ(device(port, "GET", "/favicon.ico", {}, {}, "192.168.77.10").status, 200);
  });
}

TEST(LanNetwork, ConnectionCapInAll) {
  in_network_namespace([] {
    LanSite fixture;
    BackendProcess backend(fixture.site.site(), fixture.env());
    const int port = lan_state(backend.port())["port"];
    std::vector<std::unique_ptr<HttpClient>> held;
    const std::string host = std::string(kHostAddress).append(":8796");
    // Connections at work, each sending a login whose head has been read (it is asked for its
    // body): an idle one, or one still sending its head without a session, would be closed for a
    // newcomer.
    const std::string login = "POST /api/lan-login HTTP/1.1\r\nHost: " + host +
                              "\r\nOrigin: http://" + host +
                              "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 20\r\n\r\n";
    for (int peer = 0; peer < 4; ++peer) {
      const std::string source = "192.168.77." + std::to_string(20 + peer);
      for (int i = 0; i < 16; ++i) {
        held.push_back(std::make_unique<HttpClient>(kHostAddress, port, source));
        held.back()->send_raw(login);
        ASSERT_EQ(held.back()->read_reply(true).status, 100);
        held.back()->send_raw("{");
      }
    }
    EXPECT_TRUE(closed_unanswered(port, "192.168.77.30"));
    // The local listener's capacity is its own.
    EXPECT_EQ(test::http(backend.port(), "GET", "/api/desktop-info").status, 200);
  });
}

// The status of a reply to `request` on a connection from `source` (opened when `fd` is -1),
// or 0 when the connection ended without one; `fd` is closed then.
int stranger_request(int port, const char* source, const std::string& request, int& fd) {
  if (fd < 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    ::inet_pton(AF_INET, kHostAddress, &remote.sin_addr);
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd);
      fd = -1;
      return 0;
    }
  }
  std::string got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    // The reply of the gate is its head and a short JSON body.
    while (got.find("\r\n\r\n") == std::string::npos || got.back() != '}') {
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, 5000) != 1) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (got.starts_with("HTTP/1.1 ") && got.find("\r\n\r\n") != std::string::npos && got.back() == '}') {
    return std::stoi(got.substr(9, 3));
  }
  ::close(fd);
  fd = -1;
  return 0;
}

// A device with the code logs in through the second listener, named `host` in its request.
HttpReply log_in(int port, const std::string& host) {
  const std::string body = nlohmann::json{{"code", kCode}}.dump();
  return device(port, "POST", "/api/lan-login",
                {{"Origin", "http://" + host}, {"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}},
                body);
}

// Devices without the code that hold every connection with a request every 0.4 s do not keep a
// device with the code out: their connections are closed first.
TEST(LanNetwork, DevicesWithoutTheCodeDoNotShutOutTheOnesWithIt) {
  in_network_namespace([] {
    LanSite fixture;
    BackendProcess backend(fixture.site.site(), fixture.env());
    const int port = lan_state(backend.port())["port"];
    const std::string host = std::string(kHostAddress) + ":" + std::to_string(port);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread strangers([&] {
      const std::string request = "GET /api/history HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
      std::vector<int> fds(64, -1);
      while (!stop) {
        for (std::size_t i = 0; i < fds.size() && !stop; ++i) {
          const std::string source = "192.168.77." + std::to_string(20 + i / 16);
          if (stranger_request(port, source.c_str(), request, fds[i]) == 401) ++answered;
        }
        std::this_thread::sleep_for(400ms);
      }
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (answered < 128 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_GE(answered, 128) << "the devices without the code hold their connections";

    HttpReply r = log_in(port, host);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string cookie = r.header("Set-Cookie").substr(0, 55);
    r = device(port, "GET", "/api/settings", {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 200) << r.body;
    stop = true;
    strangers.join();
  });
}

// Devices without the code that fill every connection, each sending with its request the start of
// another, never its end, do not keep a device with the code out: a head still coming without a
// session is closed first like an idle connection.
TEST(LanNetwork, HalfSentHeadsWithoutTheCodeDoNotShutOutTheOnesWithIt) {
  in_network_namespace([] {
    LanSite fixture;
    BackendProcess backend(fixture.site.site(), fixture.env());
    const int port = lan_state(backend.port())["port"];
    const std::string host = std::string(kHostAddress) + ":" + std::to_string(port);
    const std::string request = "GET /api/history HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    const std::string half = "GET /api/history HTTP/1.1\r\nHo";
    std::vector<int> fds(64, -1);
    int answered = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      const std::string source = "192.168.77." + std::to_string(20 + i / 16);
      // The start of the next request comes with the first, as a pipelining client sends it.
      if (stranger_request(port, source.c_str(), request + half, fds[i]) == 401) ++answered;
    }
    EXPECT_EQ(answered, 64) << "the devices without the code hold every connection";

    HttpReply r = log_in(port, host);
    EXPECT_EQ(r.status, 200) << r.body;
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
}

TEST(LanNetwork, ParentWatchdogClosesThePort) {
  in_network_namespace([] {
    LanSite fixture;
    platform::Child parent;
    platform::SpawnOptions sleeper;
    sleeper.argv = {"sleep", "60"};
    ASSERT_FALSE(platform::spawn(sleeper, parent));
    auto env = fixture.env();
    env["QUORVEL_PARENT_PID"] = std::to_string(parent.pid());
    BackendProcess backend(fixture.site.site(), env);
    const int port = lan_state(backend.port())["port"];
    EXPECT_EQ(device(port, "GET", "/favicon.ico").status, 200);
    platform::stop_process_tree(parent, 1s);
    ASSERT_TRUE(backend.wait_exit(10s).has_value()) << backend.log();
    EXPECT_THROW(HttpClient(kHostAddress, port, kDevice), std::runtime_error);
  });
}

}  // namespace
}  // namespace quorvel::backend
