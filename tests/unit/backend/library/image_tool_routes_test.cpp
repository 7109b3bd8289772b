// The image service routes through the real backend: dispatch, origin guard and replies.
#include "backend/library/image_tool_routes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/backend_harness.h"
#include "backend/imaging/image_fixtures.h"
#include "test_support.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using test::BackendProcess;
using test::http;
using test::SiteFixture;

TEST(ImageToolRoutes, AnsweredByTheService) {
  SiteFixture site;
  const fs::path engine = site.root() / "engine";
  fs::create_directories(engine / "models/background_removal");
  fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "tests/unit/backend/imaging/cutout_models/red.onnx",
                engine / "models/background_removal/model.onnx");
  BackendProcess backend(site.site(), {{"QUORVEL_CONFIG_DIR", site.config().string()},
                                       {"QUORVEL_COMFY_DIR", engine.string()},
                                       {"QUORVEL_CACHE_DIR", (site.root() / "cache").string()}});
  const std::string origin = "http://127.0.0.1:" + std::to_string(backend.port());
  const std::string png = backend::testing::encode(backend::testing::noise(16, 12), ".png");
  const std::string png_length = std::to_string(png.size());
  const std::string paste = R"({"url":"http://127.0.0.1/a.png"})";
  const std::string paste_length = std::to_string(paste.size());

  const auto refused = http(backend.port(), "POST", "/api/background-removal", {{"Content-Type", "image/png"}, {"Content-Length", png_length}}, png);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "请求来源无效");
  const auto cut = http(backend.port(), "POST", "/api/background-removal?feather=2",
                        {{"Content-Type", "image/png"}, {"Content-Length", png_length}, {"Origin", origin}}, png);
  ASSERT_EQ(cut.status, 200) << cut.body;
  EXPECT_EQ(cut.header("Content-Type"), "image/png");
  EXPECT_EQ(cut.header("Cache-Control"), "no-store");

  EXPECT_EQ(http(backend.port(), "POST", "/api/paste-web-image",
                 {{"Content-Type", "application/json"}, {"Content-Length", paste_length}}, paste).status, 403);
  const auto pasted = http(backend.port(), "POST", "/api/paste-web-image",
                           {{"Content-Type", "application/json"}, {"Content-Length", paste_length}, {"Origin", origin}},
                           paste);
  EXPECT_EQ(pasted.status, 400);
  EXPECT_EQ(pasted.json()["error"], "只能粘贴公开网络上的图片");

  const auto listing = http(backend.port(), "GET", "/api/body-swap/materials?type=pose");
  EXPECT_EQ(listing.status, 503);
  EXPECT_EQ(listing.json()["error"], "本地素材库不完整，请将素材库复制到 ComfyUI/models/DVIL");
  fs::create_directories(engine / "models/DVIL/pose/data");
  test::write_file(engine / "models/DVIL/pose/data/pose-zh.json", "[]");
  fs::create_directories(engine / "models/DVIL/自定义/姿势/站立");
  test::write_file(engine / "models/DVIL/自定义/姿势/站立/正面-front.png", png);
  const auto page = http(backend.port(), "GET", "/api/body-swap/materials?type=pose&q=FRONT").json();
  ASSERT_EQ(page["items"].size(), 1u) << page.dump();
  EXPECT_EQ(page["items"][0]["name"], "正面");
  const auto picture = http(backend.port(), "GET", page["items"][0]["url"].get<std::string>());
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.body, png);
  EXPECT_EQ(picture.header("X-Content-Type-Options"), "nosniff");
  const auto missing = http(backend.port(), "GET", "/api/body-swap/material-image?type=pose&id=__custom__/x/y.png");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "找不到素材图片");
}

}  // namespace
}  // namespace quorvel::backend::assets
