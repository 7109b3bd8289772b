// The real program in backend mode: start line, bind rules and static serving.
#include "backend/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "backend/backend_harness.h"
#include "common/site_fingerprint.h"
#include "test_support.h"

namespace quorvel::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackendProcess;
using test::http;
using test::HttpClient;
using test::SiteFixture;
using test::write_file;

// The `?v=` tag the index gives a reference, or empty.
std::string version_of(const std::string& html, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(html, m, std::regex(name + R"(\?v=([0-9a-f]+))"))) return {};
  return m[1];
}

TEST(BackendService, StartLineAndBindRules) {
  SiteFixture site;
  BackendProcess backend(site.site());
  EXPECT_EQ(backend.start_line(), "羽澄 http://127.0.0.1:" + std::to_string(backend.port()) + "/");
  EXPECT_EQ(test::run_program({"--backend", "eighty"}, {{"QUORVEL_SITE_DIR", site.site().string()}}).second, 2);
  // Without an argument the port comes from QUORVEL_PORT.
  const int port = test::unused_port();
  BackendProcess from_env(site.site(), {{"QUORVEL_PORT", std::to_string(port)}}, "");
  EXPECT_EQ(from_env.port(), port);
}

TEST(BackendService, PortInUseIsReportedWithTheSystemText) {
  SiteFixture site;
  BackendProcess first(site.site());
  platform::SpawnOptions options;
  options.argv = {QUORVEL_EXE, "--backend", std::to_string(first.port())};
  options.env_set = {{"QUORVEL_SITE_DIR", site.site().string()}};
  const platform::RunResult r = platform::run(options, 10s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("[Errno 98]"), std::string::npos) << r.err;
}

TEST(BackendStatic, VersionedIndexIsNeverCached) {
  SiteFixture site;
  BackendProcess backend(site.site());
  const auto first = http(backend.port(), "GET", "/");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Cache-Control"), "no-store, no-cache, must-revalidate");
  EXPECT_EQ(first.header("Pragma"), "no-cache");
  EXPECT_EQ(first.header("Content-Type"), "text/html; charset=utf-8");
  // The page's first style sheet, whatever the site build named it.
  std::smatch sheet_match;
  ASSERT_TRUE(std::regex_search(first.body, sheet_match, std::regex(R"(rel="stylesheet" href="([A-Za-z0-9_.-]+\.css)\?v=)")))
      << first.body;
  const std::string sheet = sheet_match[1];
  const std::string before = version_of(first.body, sheet);
  ASSERT_FALSE(before.empty()) << first.body;
  EXPECT_FALSE(version_of(first.body, "app.js").empty());

  write_file(site.site() / sheet, "body { color: red; } /* changed */");
  const auto second = http(backend.port(), "GET", "/index.html",
                           {{"If-None-Match", "*"}, {"If-Modified-Since", "Sat, 01 Jan 2050 00:00:00 GMT"}});
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(version_of(second.body, sheet), before);

  const auto head = http(backend.port(), "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(second.body.size()));
  EXPECT_EQ(head.header("Pragma"), "no-cache");
}

TEST(BackendStatic, ScriptsRevalidateWithWeakTags) {
  SiteFixture site;
  BackendProcess backend(site.site());
  const auto plain = http(backend.port(), "GET", "/app.js");
  ASSERT_EQ(plain.status, 200);
  const std::string tag = plain.header("ETag");
  struct stat st {};
  ASSERT_EQ(::stat((site.site() / "app.js").c_str(), &st), 0);
  char expected[96];
  std::snprintf(expected, sizeof expected, "W/\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1'000'000'000ULL + st.st_mtim.tv_nsec);
  EXPECT_EQ(tag, expected);
  EXPECT_EQ(plain.header("Cache-Control"), "private, no-cache");
  EXPECT_FALSE(plain.header("Last-Modified").empty());
  EXPECT_NE(plain.header("Content-Type").find("javascript"), std::string::npos);
  EXPECT_EQ(plain.body, test::read_file(site.site() / "app.js"));

  const struct {
    std::string if_none_match;
    int status;
  } cases[] = {
      {tag, 304}, {tag.substr(2), 304}, {"*", 304}, {"\"other\", " + tag, 304}, {"\"other\"", 200}, {"", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    const auto reply = http(backend.port(), "GET", "/app.js?v=1", {{"If-None-Match", c.if_none_match}});
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.header("ETag"), tag);
    if (c.status == 304) {
      EXPECT_EQ(reply.body, "");
    }
  }
  write_file(site.site() / "app.js", "window.changed = true;");
  EXPECT_EQ(http(backend.port(), "GET", "/app.js", {{"If-None-Match", tag}}).status, 200);
  EXPECT_EQ(http(backend.port(), "GET", "/missing.js").status, 404);
}

TEST(BackendStatic, FilesStayInsideTheSiteFolder) {
  SiteFixture site;
  write_file(site.site() / "docs" / "index.html", "<p>docs</p>");
  write_file(site.site() / "empty" / "a.txt", "a");
  write_file(site.root() / "secret.txt", "secret");
  fs::create_directory_symlink(site.root(), site.site() / "outside");
  BackendProcess backend(site.site());
  const int port = backend.port();
  EXPECT_EQ(http(port, "GET", "/docs/").body, "<p>docs</p>");
  const struct {
    std::string path, location;
  } redirects[] = {{"/docs", "/docs/"}, {"/docs?a=1", "/docs/?a=1"}, {"//docs", "/docs/"}, {"///docs", "/docs/"}};
  for (const auto& r : redirects) {
    const auto reply = http(port, "GET", r.path);
    EXPECT_EQ(reply.status, 301) << r.path;
    EXPECT_EQ(reply.header("Location"), r.location) << r.path;
  }
  EXPECT_EQ(http(port, "GET", "/empty/").status, 404);  // no listings
  EXPECT_EQ(http(port, "GET", "/empty/a.txt").body, "a");
  for (const std::string path : {"/../secret.txt", "/%2e%2e/secret.txt", "/docs/..%2f..%2fsecret.txt",
                                 "/docs%5c..%5c..%5csecret.txt", "/outside/secret.txt", "/a%00b"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(http(port, "GET", path).status, 404);
  }
  EXPECT_EQ(http(port, "HEAD", "/api/settings").status, 404);
  EXPECT_EQ(http(port, "GET", "/api/unknown").status, 404);
  // The index page too: a link that leads out of the site folder is not followed.
  fs::remove(site.site() / "index.html");
  fs::create_symlink(site.root() / "secret.txt", site.site() / "index.html");
  EXPECT_EQ(http(port, "GET", "/").status, 404);
  EXPECT_EQ(http(port, "GET", "/index.html").status, 404);
}

TEST(BackendStatic, KeepAliveAndAccessLog) {
  SiteFixture site;
  BackendProcess backend(site.site());
  HttpClient client(backend.port());
  for (const std::string path : {"/style.css", "/api/desktop-info", "/"}) {
    const auto reply = client.request("GET", path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_FALSE(reply.closed);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(std::regex_search(backend.log(), std::regex(R"(127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4} \d\d:\d\d:\d\d\] )"
                                                          R"("GET /style\.css HTTP/1\.1" 200 -)")))
      << backend.log();
}

TEST(BackendService, RemovesLeftoversOfKilledWritersAtStart) {
  SiteFixture site;
  const std::string hex = "0123456789abcdef0123456789abcdef";
  const fs::path old_temp = site.config() / (".settings.json." + hex + ".tmp");
  const fs::path fresh_temp = site.config() / (".comfy-process.json." + hex + ".tmp");
  write_file(old_temp, "{");
  write_file(fresh_temp, "{");
  fs::last_write_time(old_temp, fs::file_time_type::clock::now() - 5min);
  BackendProcess backend(site.site(), {{"QUORVEL_CONFIG_DIR", site.config().string()}});
  EXPECT_FALSE(fs::exists(old_temp));
  EXPECT_TRUE(fs::exists(fresh_temp));  // a writer of another process may still be at work
}

}  // namespace
}  // namespace quorvel::backend
