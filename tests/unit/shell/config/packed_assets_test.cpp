#include "shell/config/packed_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quorvel::shell::config {
namespace {

std::string source(const std::string& name) {
  std::ifstream in(std::string(QUORVEL_SOURCE_DIR) + "/shell/pages/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PackedAssets, ServesEveryPackagedPageAsItsSourceFile) {
  PackagedAssets assets;
  for (const char* name : {"launcher.html", "launcher.css", "launcher.js", "splash.html", "splash.css", "splash.js",
                           "bridge.js", "icon.png", "splash.png"}) {
    const auto served = assets.get(std::string("/") + name);
    ASSERT_TRUE(served) << name;
    EXPECT_EQ(*served, source(name)) << name;
  }
}

TEST(PackedAssets, ServesNothingElse) {
  PackagedAssets assets;
  for (const char* key : {"/missing.html", "launcher.html", "inject:page_api.js", "/page_api.js", "", "/"})
    EXPECT_FALSE(assets.get(key)) << key;
}

TEST(PackedAssets, EntriesAreStoredCompressed) {
  for (const PackedAsset& a : packed_assets()) {
    if (a.key.ends_with(".js") || a.key.ends_with(".html") || a.key.ends_with(".css")) {
      EXPECT_LT(a.size, a.raw_size) << a.key;
    }
  }
  const std::uint8_t junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(brotli_unpack(junk, 10));
}

TEST(PackedAssets, InjectedScriptsCarryTheirContentSecurityDigests) {
  EXPECT_EQ(injected_script("main_window.js"), source("main_window.js"));
  EXPECT_EQ(injected_script("page_api.js"), source("page_api.js"));
  const auto digests = injected_script_digests();
  ASSERT_EQ(digests.size(), 3u);
  for (const std::string& d : digests) {
    EXPECT_EQ(d.size(), 53u) << d;
    EXPECT_TRUE(d.starts_with("'sha256-") && d.ends_with("'")) << d;
  }
}

TEST(PackedAssets, TheIconIsAPng) {
  const auto icon = product_icon_png();
  ASSERT_TRUE(icon);
  ASSERT_GT(icon->size(), 8u);
  EXPECT_EQ(std::string(icon->begin() + 1, icon->begin() + 4), "PNG");
}

}  // namespace
}  // namespace quorvel::shell::config
