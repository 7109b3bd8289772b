#include "shell/page_rules.h"

#include <gtest/gtest.h>

namespace quorvel::shell {
namespace {

TEST(PageRules, BackendPagesAreMatchedByTheirParsedAddress) {
  struct Case {
    const char* url;
    bool backend;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8795", true},
      {"http://127.0.0.1:8795/", true},
      {"http://127.0.0.1:8795?tab=1", true},
      {"http://127.0.0.1:8795#top", true},
      {"http://127.0.0.1:8795/settings/x?y=1", true},
      {"http://127.0.0.1:87950/", false},      // another digit: another port
      {"http://127.0.0.1:8795x/", false},
      {"http://127.0.0.1:8796/", false},
      {"http://localhost:8795/", false},       // only the address spelling
      {"http://user@127.0.0.1:8795/", false},
      {"http://127.0.0.1:8795@evil.example/", false},
      {"https://127.0.0.1:8795/", false},
      {"http://127.0.0.1/", false},
      {"quorvel://localhost/launcher.html", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_backend_url(8795, c.url), c.backend) << c.url;
}

TEST(PageRules, TheLauncherPageIsItsOneAddressOnThePackagedOrigin) {
  EXPECT_TRUE(is_launcher_page("quorvel://localhost/launcher.html"));
  EXPECT_TRUE(is_launcher_page("quorvel://localhost/launcher.html?x=1#y"));
  EXPECT_FALSE(is_launcher_page("quorvel://localhost/splash.html?launcher.html"));
  EXPECT_FALSE(is_launcher_page("http://127.0.0.1:8795/launcher.html"));
  EXPECT_FALSE(is_launcher_page("quorvel://evil/launcher.html"));
  EXPECT_FALSE(is_launcher_page("quorvel://localhost.evil/launcher.html"));
  EXPECT_FALSE(is_launcher_page("quorvel://x@localhost/launcher.html"));
  EXPECT_TRUE(is_packaged_page("quorvel://localhost/splash.html?version=1"));
  EXPECT_FALSE(is_packaged_page("quorvel://localhost:81/splash.html"));
}

TEST(PageRules, ExternalLinksAreHttpsOrTheEnginePage) {
  struct Case {
    const char* url;
    bool external;
  };
  const Case cases[] = {
      {"https://example.com/a", true},
      {"  https://example.com  ", true},
      {"http://localhost:18888/", true},
      {"http://127.0.0.1:18888/queue", true},
      {"http://localhost:8795/", false},
      {"http://127.0.0.1:8795/", false},
      {"http://127.0.0.1/", false},
      {"http://example.com/", false},
      {"ftp://example.com/", false},
      {"mailto:a@example.com", false},
      {"file:///etc/passwd", false},
      {"https://exa\nmple.com/", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\xc2\x85", false},
      {"https:///nohost", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_external_link(c.url, 18888), c.external) << c.url;
}

TEST(PageRules, AddressesSplitIntoTheirParts) {
  const auto u = parse_url("HTTP://User:pw@LocalHost:0080/a/b?c=d#e");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_TRUE(u->userinfo);
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 80);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "c=d");
  EXPECT_EQ(u->fragment, "e");
  for (const char* bad : {"nohost", "http:/x", "http://h:0/", "http://h:70000/", "http://h:+1/", "://x"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

}  // namespace
}  // namespace quorvel::shell
