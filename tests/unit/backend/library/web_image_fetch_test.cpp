// Fetching pasted web images: the address policy before any connection, pinned connections,
// limits, redirects and the fake-address path through a proxy tunnel, against loopback servers.
#include "backend/library/web_image_fetch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "backend/imaging/image_fixtures.h"
#include "backend/library/image_tool_routes.h"
#include "backend/net/loopback_servers.h"
#include "backend/imaging/png_srgb.h"
#include "backend/errors.h"
#include "test_support.h"
#include "tests/standins/online/online_standin.h"

namespace quorvel::backend::library {
namespace {

using assets::handle_paste_web_image;
using net::ip_text;
using net::parse_ip;

namespace fs = std::filesystem;
using json = nlohmann::json;
using backend::testing::Connection;
using backend::testing::ConnectProxy;
using backend::testing::encode;
using backend::testing::TestServer;

constexpr const char* kPublic = "93.184.216.34";  // what the test resolver says public names are

// A flat image of one colour.
vips::VImage flat(int width, int height, std::vector<double> colour) {
  // The image library must be set up before any VImage is built.
  ensure_image_library();
  // A black image with one band per colour value, whose every pixel new_from_image sets to the
  // colour, then cast to 8 bits and tagged sRGB.
  return vips::VImage::black(width, height, vips::VImage::option()->set("bands", static_cast<int>(colour.size())))
      .new_from_image(colour)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// With length false, no Content-Length is sent, so the body ends only when the connection closes.
// /small relies on this.
std::string reply(int status, const std::string& body, const std::string& extra = "", bool length = true) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extra;
  if (length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

// The request target between the first two spaces of the request line: "GET /hop/2 HTTP/1.1" gives
// "/hop/2".
std::string path_of(const std::string& head) {
  const auto start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

// The fixture's fields are read each time options() runs. A test may therefore change names,
// proxy_setting, ca_file, limits or ports before any fetch.
class WebFetch : public ::testing::Test {
 protected:
  WebFetchOptions options() {
    WebFetchOptions o;
    // Returns every address the table holds for the name. mixed.test yields one public and one
    // private address, and unknown.test yields none.
    o.resolve = [this](const std::string& host) {
      ++lookups;
      std::vector<IpAddress> out;
      const auto range = names.equal_range(host);
      for (auto it = range.first; it != range.second; ++it) out.push_back(*parse_ip(it->second));
      return out;
    };
    o.system_proxy = [this] { return proxy_setting; };
    o.ca_file = ca_file;
    o.doh_url = "http://doh.test/resolve";
    // Records each connection attempt. Connections to kPublic are sent to the loopback test
    // servers instead (443 to tls_port, any other port to plain_port). Any other peer gets no
    // substitute port, and the mutex guards the shared list.
    o.on_connect = [this](const IpAddress& peer, int port) -> std::optional<int> {
      std::lock_guard lock(mutex);
      connects.push_back(ip_text(peer) + ":" + std::to_string(port));
      if (ip_text(peer) == kPublic) return port == 443 ? tls_port : plain_port;
      return std::nullopt;
    };
    o.limits = limits;
    return o;
  }
  // A new fetcher for each call, so no state carries from one fetch to the next.
  std::string fetch(const std::string& url) { return WebImageFetcher(options()).fetch(url); }
  // The refusal's message, or "" when the fetch went through.
  std::string refusal(const std::string& url) {
    try {
      fetch(url);
    } catch (const ValidationError& e) {
      return e.what();
    } catch (const WebFetchNetworkError&) {
      return "network";
    }
    return "";
  }

  // public.test and img.test lead to kPublic. cdn.test leads only to 198.18 addresses, which the
  // proxy test shows are resolved again.
  std::multimap<std::string, std::string> names{
      {"public.test", kPublic}, {"img.test", kPublic},    {"private.test", "192.168.1.10"},
      {"mixed.test", kPublic},  {"mixed.test", "10.0.0.1"}, {"localhost", "127.0.0.1"},
      {"cdn.test", "198.18.0.5"}, {"cdn.test", "198.18.0.6"},
  };
  std::optional<std::string> proxy_setting;
  std::string ca_file;  // the online stand-in's authority, when a test starts one
  WebFetchLimits limits;
  int lookups = 0;
  std::mutex mutex;
  std::vector<std::string> connects;
  // 1 until a test starts a server and stores its port.
  int plain_port = 1;
  int tls_port = 1;
};

// Every case must be refused from the URL or the lookup alone. The empty connects list afterwards
// shows that no socket was opened.
TEST_F(WebFetch, RefusalsConnectNowhere) {
  const struct {
    std::string url, error;
  } cases[] = {
      {"http://public.test:8080/a.png", "图片链接端口不受支持"},
      {"https://public.test:80/a.png", "图片链接端口不受支持"},
      {"ftp://public.test/a.png", "图片链接无效"},
      {"file:///etc/passwd", "图片链接无效"},
      {"http://user:pw@public.test/a.png", "图片链接无效"},
      {"public.test/a.png", "图片链接无效"},
      {"http:///a.png", "图片链接无效"},
      {"http://public.test/" + std::string(4100, 'a'), "图片链接无效"},
      {"http://unknown.test/a.png", "无法找到图片网站"},
      {"http://private.test/a.png", "只能粘贴公开网络上的图片"},
      {"http://mixed.test/a.png", "只能粘贴公开网络上的图片"},
      {"http://localhost/a.png", "只能粘贴公开网络上的图片"},
      {"http://127.0.0.1/a.png", "只能粘贴公开网络上的图片"},
      {"http://[::1]/a.png", "只能粘贴公开网络上的图片"},
      {"http://[::ffff:192.168.1.10]/a.png", "只能粘贴公开网络上的图片"},
      {"http://[64:ff9b::a00:1]/a.png", "只能粘贴公开网络上的图片"},
      {"http://[2002:c0a8:10a::1]/a.png", "只能粘贴公开网络上的图片"},
      {"http://169.254.169.254/latest", "只能粘贴公开网络上的图片"},
  };
  // Covers other ports, non-HTTP schemes, credentials, a missing scheme or host and an overlong
  // URL. Also covers names with any private address, loopback, and IPv6 forms that embed an IPv4
  // address.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.url), c.error) << c.url;
  EXPECT_TRUE(connects.empty());
}

TEST_F(WebFetch, FetchesOverThePinnedConnection) {
  const std::string png = encode(flat(7, 5, {10, 200, 30}), ".png");
  TestServer server([&](const std::string&, Connection& c) { c.send(reply(200, png, "Content-Type: image/png\r\n")); });
  plain_port = server.port();
  // A space, a non-ASCII path segment, a query and a fragment, to check what is sent on the wire.
  const std::string out = fetch("http://public.test/img/a b/图.png?x=1&y=%2F#part");
  EXPECT_FALSE(png_needs_srgb(out));
  const vips::VImage back = vips::VImage::new_from_buffer(out, "");
  EXPECT_EQ(back.width(), 7);
  EXPECT_EQ(back.bands(), 3);
  EXPECT_EQ(back.getpoint(3, 3), (std::vector<double>{10, 200, 30}));
  ASSERT_EQ(server.heads().size(), 1u);
  const std::string head = server.heads()[0];
  // "a b" becomes a%20b and 图 becomes its UTF-8 bytes %E5%9B%BE. The existing %2F is kept, and
  // #part is never sent.
  EXPECT_EQ(path_of(head), "/img/a%20b/%E5%9B%BE.png?x=1&y=%2F");
  // The Host header keeps the name even though the socket went to the checked address.
  EXPECT_NE(head.find("Host: public.test\r\n"), std::string::npos);
  EXPECT_NE(head.find("Accept: image/*\r\n"), std::string::npos);
  EXPECT_NE(head.find("User-Agent: Mozilla/5.0\r\n"), std::string::npos);
  // Exactly one connection, to the resolved address on port 80.
  EXPECT_EQ(connects, (std::vector<std::string>{std::string(kPublic) + ":80"}));
}

TEST_F(WebFetch, HttpsWithTheTestAuthorityConvertsGifAndWideGamut) {
  ensure_image_library();
  vips::VImage p3 = flat(8, 8, {200, 40, 40}).copy();
  const std::string icc = backend::testing::display_p3_profile();
  // Attaches the Display P3 profile, so that the JPEG written below carries it.
  p3.set(VIPS_META_ICC_NAME, nullptr, const_cast<char*>(icc.data()), icc.size());
  // The online stand-in serves the files over HTTPS with a certificate for "img.test".
  test::TempDir work;
  standins::OnlineStandin server(QUORVEL_SOURCE_DIR, work.path(), {}, {"img.test"});
  const auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(server.root() / name, std::ios::binary) << bytes;
  };
  put("a.gif", encode(flat(6, 4, {255, 0, 0}), ".gif"));
  put("p3.jpg", encode(p3, ".jpg[Q=95]"));
  put("indexed.png", encode(flat(6, 4, {0, 128, 0}), ".png[palette]"));
  tls_port = server.port();
  // ca_file must be set before the fetches, because options() copies it into each new fetcher.
  ca_file = server.ca_file().string();

  const std::string gif_png = fetch("https://img.test/a.gif");
  const vips::VImage gif = vips::VImage::new_from_buffer(gif_png, "");
  EXPECT_EQ(gif.bands(), 4);  // palette images come back with alpha
  EXPECT_EQ(gif.getpoint(1, 1), (std::vector<double>{255, 0, 0, 255}));

  const std::string indexed = fetch("https://img.test/indexed.png");
  EXPECT_EQ(vips::VImage::new_from_buffer(indexed, "").bands(), 4);

  const std::string converted = fetch("https://img.test/p3.jpg");
  EXPECT_FALSE(png_needs_srgb(converted));
  const auto pixel = vips::VImage::new_from_buffer(converted, "").getpoint(4, 4);
  // After conversion to sRGB, the P3 red reads above 210 with green below 35, so the profile was
  // applied and not ignored.
  EXPECT_GT(pixel[0], 210);  // a P3 red is redder than the same numbers in sRGB
  EXPECT_LT(pixel[1], 35);

  EXPECT_EQ(refusal("https://img.test/none.png"), "图片网站拒绝访问（HTTP 404）");
  // Pinned to the checked address, yet the certificate is checked against the name.
  names.emplace("other.test", kPublic);
  EXPECT_EQ(refusal("https://other.test/a.gif"), "network");
}

// With max_bytes 1000, /announced is refused from its Content-Length of 1001 before any body
// arrives. /streamed is refused while reading its 1500 bytes, /small passes without a length, and
// /text is refused as no image.
TEST_F(WebFetch, SizeCapsWithAndWithoutLength) {
  limits.max_bytes = 1000;
  const std::string small = encode(flat(4, 4, {1, 2, 3}), ".png");
  TestServer server([&](const std::string& head, Connection& c) {
    const std::string path = path_of(head);
    if (path == "/announced") c.send("HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n");
    if (path == "/streamed") c.send("HTTP/1.1 200 OK\r\n\r\n" + std::string(1500, 'x'));
    if (path == "/small") c.send(reply(200, small, "", false));
    if (path == "/text") c.send(reply(200, "not an image"));
  });
  plain_port = server.port();
  EXPECT_EQ(refusal("http://public.test/announced"), "图片超过 18 MB");
  EXPECT_EQ(refusal("http://public.test/streamed"), "图片超过 18 MB");
  EXPECT_EQ(refusal("http://public.test/small"), "");
  EXPECT_EQ(refusal("http://public.test/text"), "链接没有返回可用的图片");
}

// A damaged JPEG, or a PNG cut short, from the web is no usable picture: it would come back as a
// PNG with the part it lacks grey, empty or in coarse blocks.
TEST_F(WebFetch, DamagedPicturesAreRefused) {
  const vips::VImage photo = backend::testing::noise(400, 300);
  auto damaged = backend::testing::damaged_jpegs(photo);
  const std::string png = encode(photo, ".png");
  damaged.emplace_back("PNG cut to a third", png.substr(0, png.size() / 3));
  // A PNG cut short, every time it is fetched.
  for (int round = 0; round < backend::testing::kCutRounds; ++round) {
    for (const auto& cut : backend::testing::cut_pngs(photo)) damaged.push_back(cut);
  }
  TestServer server([&](const std::string& head, Connection& c) {
    // The path is the index into damaged: "/7" gives 7. at() throws for an index out of range.
    c.send(reply(200, damaged.at(std::stoul(path_of(head).substr(1))).second, "Content-Type: image/jpeg\r\n"));
  });
  plain_port = server.port();
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    EXPECT_EQ(refusal("http://public.test/" + std::to_string(i)), "链接没有返回可用的图片") << damaged[i].first;
  }
}

TEST_F(WebFetch, SlowDripMeetsTheOverallDeadline) {
  // Each byte comes within 300 ms, under the 1000 ms socket timeout, so only the 1500 ms overall
  // deadline can end the read.
  limits.deadline = std::chrono::milliseconds(1500);
  limits.socket_timeout = std::chrono::milliseconds(1000);
  TestServer server([&](const std::string&, Connection& c) {
    // The loop stops once a send fails, which happens after the fetcher gives up and closes.
    if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")) return;
    // Three bytes a second keep the socket busy but never finish.
    for (int i = 0; i < 100 && c.send("x"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  plain_port = server.port();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal("http://public.test/drip"), "network");
  // A loose bound: the fetch must end well before the 100 drips, about 30 s, would run out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(WebFetch, RedirectsAreCheckedAtEveryHop) {
  const std::string png = encode(flat(3, 3, {9, 9, 9}), ".png");
  TestServer server([&](const std::string& head, Connection& c) {
    const std::string path = path_of(head);
    if (path.starts_with("/hop/")) {
      const int n = std::stoi(path.substr(5));
      // /hop/1 leads to /hop/2, /hop/3 and /hop/4, and then to /image.
      c.send(reply(302, "", "Location: " + (n >= 4 ? std::string("/image") : "/hop/" + std::to_string(n + 1)) + "\r\n"));
    } else if (path.starts_with("/loop/")) {
      c.send(reply(301, "moved", "Location: /loop/" + std::to_string(std::stoi(path.substr(6)) + 1) + "\r\n"));
    } else if (path == "/image") {
      c.send(reply(200, png));
    } else if (path == "/to-private") {
      c.send(reply(307, "", "Location: http://private.test/x.png\r\n"));
    } else if (path == "/to-literal") {
      c.send(reply(308, "", "Location: http://192.168.1.10/x.png\r\n"));
    } else if (path == "/to-port") {
      c.send(reply(303, "", "Location: http://public.test:8080/x.png\r\n"));
    } else if (path == "/nowhere") {
      c.send(reply(302, ""));
    }
  });
  plain_port = server.port();
  // Four redirects are followed, so the server sees five requests.
  EXPECT_EQ(refusal("http://public.test/hop/1"), "");  // four redirects, five requests
  EXPECT_EQ(server.heads().size(), 5u);
  EXPECT_EQ(refusal("http://public.test/loop/1"), "图片链接跳转次数过多");
  // The loop adds five requests: the fifth redirect is refused, so no more than four are followed.
  EXPECT_EQ(server.heads().size(), 10u);
  // Cleared so that the next four refusals can be counted alone.
  connects.clear();
  EXPECT_EQ(refusal("http://public.test/to-private"), "只能粘贴公开网络上的图片");
  EXPECT_EQ(refusal("http://public.test/to-literal"), "只能粘贴公开网络上的图片");
  EXPECT_EQ(refusal("http://public.test/to-port"), "图片链接端口不受支持");
  EXPECT_EQ(refusal("http://public.test/nowhere"), "图片链接跳转失败");
  // Each of the four starts on the public server and is refused before its target is connected to.
  EXPECT_EQ(connects.size(), 4u);  // only the public server was ever reached
}

// cdn.test resolves only to 198.18 addresses. The fetcher resolves it again through DoH over the
// system proxy, following a CNAME to edge.test and then its A record, before tunnelling to that
// address.
TEST_F(WebFetch, FakeAddressesGoThroughTheSystemProxy) {
  const std::string png = encode(flat(5, 5, {0, 0, 255}), ".png");
  std::string doh_answer = R"({"Status":0,"Answer":[{"name":"cdn.test.","type":5,"data":"edge.test."},)"
                           R"({"name":"edge.test.","type":1,"data":")" + std::string(kPublic) + R"("}]})";
  TestServer doh([&](const std::string&, Connection& c) { c.send(reply(200, doh_answer)); });
  TestServer images([&](const std::string&, Connection& c) { c.send(reply(200, png)); });
  // The proxy sends a CONNECT for doh.test to the DoH server and every other target to the image
  // server.
  ConnectProxy proxy([&](const std::string& target) { return target.starts_with("doh.test:") ? doh.port() : images.port(); });
  proxy_setting = "http://127.0.0.1:" + std::to_string(proxy.port());

  const std::string fetched = fetch("http://cdn.test/a.png");
  const vips::VImage back = vips::VImage::new_from_buffer(fetched, "");
  EXPECT_EQ(back.getpoint(2, 2), (std::vector<double>{0, 0, 255}));
  EXPECT_EQ(proxy.lines(), (std::vector<std::string>{"CONNECT doh.test:80 HTTP/1.1",
                                                      "CONNECT " + std::string(kPublic) + ":80 HTTP/1.1"}));
  ASSERT_EQ(doh.heads().size(), 1u);
  // Asks for the A record of the original name.
  EXPECT_EQ(path_of(doh.heads()[0]), "/resolve?name=cdn.test&type=A");
  ASSERT_EQ(images.heads().size(), 1u);
  EXPECT_NE(images.heads()[0].find("Host: cdn.test\r\n"), std::string::npos);
  // Only the proxy was ever connected to.
  for (const std::string& peer : connects) EXPECT_EQ(peer, "127.0.0.1:" + std::to_string(proxy.port()));

  // A private answer and an empty answer are both refused by policy, and a reply that is not JSON
  // fails as unresolvable. A literal 198.18 address has no name to resolve again, so it is refused
  // too.
  doh_answer = R"({"Answer":[{"type":1,"data":"10.0.0.1"}]})";
  EXPECT_EQ(refusal("http://cdn.test/a.png"), "只能粘贴公开网络上的图片");
  doh_answer = R"({"Answer":[]})";
  EXPECT_EQ(refusal("http://cdn.test/a.png"), "只能粘贴公开网络上的图片");
  doh_answer = "not json";
  EXPECT_EQ(refusal("http://cdn.test/a.png"), "无法解析图片网站地址");
  EXPECT_EQ(refusal("http://198.18.0.9/a.png"), "只能粘贴公开网络上的图片");

  const std::string port = std::to_string(proxy.port());
  const struct {
    std::optional<std::string> setting;
    std::string error;
  } proxies[] = {
      {std::nullopt, "无法识别网络代理，若开启了 TUN 模式请同时开启系统代理或直接复制图片本身粘贴"},
      {"http://proxy.local:7890", "无法识别网络代理，若开启了 TUN 模式请同时开启系统代理或直接复制图片本身粘贴"},
      {"http://127.0.0.1", "无法使用当前网络代理读取图片"},
      {"socks5://127.0.0.1:" + port, "无法使用当前网络代理读取图片"},
      {"http://10.0.0.2:" + port, "无法使用当前网络代理读取图片"},
      {"http://user@127.0.0.1:" + port, "无法使用当前网络代理读取图片"},
  };
  // No setting, or a proxy named by a non-loopback host, gives the "cannot identify proxy"
  // message. A loopback proxy without a port, a socks5 scheme, a non-loopback IP or credentials
  // give the "cannot use proxy" message.
  for (const auto& p : proxies) {
    proxy_setting = p.setting;
    EXPECT_EQ(refusal("http://cdn.test/a.png"), p.error) << p.setting.value_or("none");
  }
  doh_answer = R"({"Answer":[{"type":1,"data":")" + std::string(kPublic) + R"("}]})";
  // Without a scheme, the setting is still accepted and the fetch goes through.
  proxy_setting = "127.0.0.1:" + port;  // the system setting may leave out the scheme
  EXPECT_EQ(refusal("http://cdn.test/a.png"), "");
}

TEST_F(WebFetch, RouteMapsFailures) {
  const auto post = [&](const std::string& body) {
    Request request;
    backend::testing::post_body(request, body, "application/json");
    return handle_paste_web_image(request, WebImageFetcher(options()));
  };
  const auto error_of = [](const Response& r) { return json::parse(r.body).value("error", ""); };
  // Bodies that are not JSON, not an object, carry a non-string url or no url, or carry a
  // 9000-character url all give 400 and the invalid-link message.
  const std::vector<std::string> bodies = {"{", "[]", R"({"url":3})", "{}", R"({"url":")" + std::string(9000, 'a') + "\"}"};
  for (const std::string& body : bodies) {
    const Response r = post(body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 20);
    EXPECT_EQ(error_of(r), "图片链接无效") << body.substr(0, 20);
  }
  EXPECT_EQ(error_of(post(R"({"url":"http://private.test/a.png"})")), "只能粘贴公开网络上的图片");
  // Nothing listens on the port the public name leads to.
  plain_port = backend::testing::TestServer([](const std::string&, Connection&) {}).port();
  const Response down = post(R"({"url":"http://public.test/a.png"})");
  // A connection failure is reported as 502 with the message that suggests copying the image
  // itself.
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(error_of(down), "无法读取网络图片，请尝试复制图片本身");
}

}  // namespace
}  // namespace quorvel::backend::library
