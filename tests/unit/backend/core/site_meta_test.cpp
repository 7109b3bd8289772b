// The update feed address in the page head: found in either quote style and attribute order,
// only within the first 4096 characters, and in the shipped page itself.
#include "backend/core/site_meta.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::backend::core {
namespace {

TEST(SiteMeta, FindsTheFeedMeta) {
  const struct {
    std::string page;
    std::optional<std::string> feed;
  } cases[] = {
      {R"(<head><meta name="quorvel-update-feed" content="https://a.example/p/latest.json"></head>)",
       "https://a.example/p/latest.json"},
      {R"(<META content='https://b.example/latest.json' NAME='quorvel-update-feed'>)", "https://b.example/latest.json"},
      {R"(<meta name="quorvel-update-feed" content="  https://c.example/x.json ">)", "https://c.example/x.json"},
      {R"(<meta name="quorvel-update-feed" content="">)", std::nullopt},
      {R"(<meta name="other" content="https://d.example/">)", std::nullopt},
      {R"(<metadata name="quorvel-update-feed" content="https://e.example/">)", std::nullopt},
      {R"(<meta name="quorvel-update-feed">)", std::nullopt},
      {std::string(4096 - 20, ' ') + R"(<meta name="quorvel-update-feed" content="https://late.example/">)",
       std::nullopt},
      // The limit counts characters: 4000 three-byte characters still leave the meta inside.
      {[] {
         std::string s;
         for (int i = 0; i < 4000; ++i) s += "澄";
         return s + R"(<meta name="quorvel-update-feed" content="https://cjk.example/">)";
       }(),
       "https://cjk.example/"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_feed_in_page(c.page), c.feed) << c.page.substr(0, 80);
}

TEST(SiteMeta, TheShippedPageDeclaresItsFeedWithinTheHead) {
  const auto feed = site_update_feed(QUORVEL_SITE_DIR);
  ASSERT_TRUE(feed.has_value());
  EXPECT_TRUE(feed->starts_with("https://")) << *feed;
  EXPECT_TRUE(feed->ends_with("quorvel-patches/latest.json")) << *feed;
}

}  // namespace
}  // namespace quorvel::backend::core
