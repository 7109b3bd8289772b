// Outfit and head swap graphs from one table: images, prefix, seed, the requirement's three
// ways into the outfit graph, the head swap's instruction and the detail upscale.
#include "backend/pipelines/swap_routes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/pipelines/request_values.h"
#include "graph_lint.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;
using testing::changed_nodes;
using testing::graph_problems;

const std::filesystem::path kSource = QUORVEL_SOURCE_DIR;
const VramProfile kProfile = vram_profile_for(16000);

json workflow(std::string_view stem) { return load_workflow(kSource / "backend", stem); }

std::string chars(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "字";
  return s;
}

json build(SwapKind kind, std::string extra, bool upscale = false) {
  const SwapRoute& route = swap_route(kind);
  SwapRequest r;
  r.extra = std::move(extra);
  r.upscale = upscale;
  r.upscale_scale = 2;
  return build_swap_graph(route, workflow(route.file.stem), "quorvel_p.png", "quorvel_r.jpg", r, 9, kProfile);
}

TEST(SwapGraphs, TheTableNamesEachRoutesNodes) {
  const struct {
    SwapKind kind;
    const char* person;
    const char* reference;
    const char* save;
    const char* prefix;
    const char* sampler;
    std::set<std::string> changed;
  } cases[] = {
      {SwapKind::Outfit, "172", "223", "227", "Quorvel_outfit", "70", {"172", "223", "70"}},
      {SwapKind::HeadSwap, "470", "475", "565", "Quorvel_head_swap", "490", {"470", "475", "490"}},
  };
  for (const auto& c : cases) {
    const SwapRoute& route = swap_route(c.kind);
    const json before = workflow(route.file.stem);
    const json g = build(c.kind, "");
    EXPECT_EQ(changed_nodes(before, g), c.changed);
    EXPECT_EQ(g[c.person]["inputs"]["image"], "quorvel_p.png");
    EXPECT_EQ(g[c.reference]["inputs"]["image"], "quorvel_r.jpg");
    EXPECT_EQ(g[c.save]["inputs"]["filename_prefix"], c.prefix);
    EXPECT_EQ(g[c.sampler]["inputs"]["seed"], 9);
    EXPECT_EQ(route.sampler, c.sampler);
  }
}

TEST(SwapGraphs, OutfitRequirementSteersOrReplacesTheInstructionWriter) {
  const json writer = workflow("outfit")["230"];
  const struct {
    std::string extra;
    bool writer_kept;
    std::string prompt;  // node 116's prompt when the writer is gone
  } cases[] = {
      {chars(89), true, ""},
      {chars(90), false, "以 <image1>（图1）为人物原图，<image2>（图2）为服装参考图：" + chars(90)},
      {"把 <image1> 的上衣换成 <image2> 的外套", false, "把 <image1> 的上衣换成 <image2> 的外套"},
      // Braces in the requirement are text, not placeholders.
      {"{extra} 保留裤子", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const json g = build(SwapKind::Outfit, c.extra);
    EXPECT_EQ(graph_problems(g), std::vector<std::string>{});
    if (c.writer_kept) {
      ASSERT_TRUE(g.contains("230"));
      const std::string request = g["230"]["inputs"]["prompt"];
      EXPECT_NE(request.find("\n【用户补充要求（最高优先级）】：" + c.extra + "\n请严格按照"), std::string::npos);
      EXPECT_EQ(g["116"]["inputs"]["prompt"], json::array({"230", 0}));
    } else {
      EXPECT_FALSE(g.contains("228") || g.contains("229") || g.contains("230"));
      EXPECT_EQ(g["116"]["inputs"]["prompt"], c.prompt);
    }
  }
  // Without a requirement the template's own request stays.
  EXPECT_EQ(build(SwapKind::Outfit, "")["230"], writer);
}

TEST(SwapGraphs, HeadSwapRequirementSwitchesToTheFaceInstruction) {
  const std::string base = workflow("head_swap")["496"]["inputs"]["prompt"];
  EXPECT_EQ(build(SwapKind::HeadSwap, "")["496"]["inputs"]["prompt"], base);
  const std::string prompt = build(SwapKind::HeadSwap, "保留刘海")["496"]["inputs"]["prompt"];
  EXPECT_NE(prompt, base);
  EXPECT_EQ(prompt.rfind("head_swap: start with <image1> as the base image", 0), 0u);
  EXPECT_NE(prompt.find("Replace the facial features of the person in <image1>"), std::string::npos);
  EXPECT_NE(prompt.find("(HIGHEST PRIORITY - MUST STRICTLY OBEY): 保留刘海. High quality"), std::string::npos);
}

TEST(SwapGraphs, UpscaleGoesBehindTheColourCalibration) {
  const struct {
    SwapKind kind;
    const char* behind;
    const char* save;
  } cases[] = {{SwapKind::Outfit, "200", "227"}, {SwapKind::HeadSwap, "487", "565"}};
  for (const auto& c : cases) {
    const json g = build(c.kind, "", true);
    EXPECT_EQ(graph_problems(g), std::vector<std::string>{});
    EXPECT_EQ(g["9020"]["inputs"]["image"], json::array({c.behind, 0}));
    EXPECT_EQ(g["9021"]["inputs"]["image"], json::array({c.behind, 0}));
    EXPECT_EQ(g[c.save]["inputs"]["images"], json::array({"9003", 0}));
    EXPECT_EQ(g["9019"]["inputs"]["b"], 2);
  }
}

}  // namespace
}  // namespace quorvel::backend::pipelines
