// The retouch family's graphs: restore's strength mapping and variants, retouch with and
// without the detail upscale, and the two upscale modes; every built graph fits the catalogue.
#include "backend/pipelines/retouch_graphs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/errors.h"
#include "backend/pipelines/request_values.h"
#include "graph_lint.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;
using testing::changed_nodes;
using testing::graph_problems;
using testing::shipped_template;

const VramProfile kRetouchProfile = vram_profile_for(12000);
const json kLink9003 = json::array({"9003", 0});

bool has_class(const json& graph, std::string_view cls) {
  for (const auto& [id, node] : graph.items()) {
    if (node["class_type"] == cls) return true;
  }
  return false;
}

TEST(RestoreStrengths, MapTheStrengthOrReadTheDenoiseValues) {
  const struct {
    json request;
    double image, face, strength;
  } cases[] = {
      {json::object(), 0.21, 0.20, 0.40},
      {{{"restore_strength", 1}}, 0.525, 0.5, 1.0},
      {{{"restore_strength", 0}}, 0, 0, 0},
      {{{"restore_strength", 0.4}}, 0.21, 0.2, 0.4},
      {{{"restore_strength", nullptr}, {"image_strength", 0.3}}, 0.3, 0.20, 0.57},
      // A legacy request: the strength comes back from the image denoise.
      {{{"image_strength", 0.525}, {"face_strength", 0.1}}, 0.525, 0.1, 1.0},
      {{{"image_strength", 0.8}}, 0.8, 0.20, 1.0},
      // With the strength present the denoise fields are not read at all.
      {{{"restore_strength", 0.5}, {"image_strength", "x"}}, 0.263, 0.25, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const RestoreStrengths s = restore_strengths(c.request);
    EXPECT_DOUBLE_EQ(s.image_denoise, c.image);
    EXPECT_DOUBLE_EQ(s.face_denoise, c.face);
    EXPECT_DOUBLE_EQ(s.restore_strength, c.strength);
  }
}

TEST(RestoreStrengths, RefuseValuesOutsideZeroToOne) {
  const struct {
    json request;
    const char* message;
  } cases[] = {
      {{{"restore_strength", true}}, "修复强度须在 0 到 1 之间"},
      {{{"restore_strength", 1.01}}, "修复强度须在 0 到 1 之间"},
      {{{"restore_strength", "0.5"}}, "修复强度须在 0 到 1 之间"},
      {{{"image_strength", -0.1}}, "画面重绘幅度须在 0 到 1 之间"},
      {{{"image_strength", false}}, "画面重绘幅度须在 0 到 1 之间"},
      {{{"face_strength", 2}}, "人脸重绘幅度须在 0 到 1 之间"},
  };
  for (const auto& c : cases) {
    try {
      restore_strengths(c.request);
      ADD_FAILURE() << c.request.dump();
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(RestoreGraph, BothStrengthsZeroKeepOnlyTheDoublingAndTheFit) {
  const json g = build_restore_graph(shipped_template("restore"), "quorvel_a.png",
                                     restore_strengths({{"restore_strength", 0}}), 3'000'000'000ULL, 5, kRetouchProfile);
  EXPECT_EQ(graph_problems(g), std::vector<std::string>{});
  EXPECT_FALSE(has_class(g, "UNETLoader"));
  EXPECT_FALSE(has_class(g, "FaceDetailer"));
  EXPECT_EQ(g.size(), 38u - 25u);
  EXPECT_EQ(g["613"]["inputs"]["images"], json::array({"604", 0}));
  EXPECT_EQ(g["601"]["inputs"]["image"], "quorvel_a.png");
  EXPECT_EQ(g["9026"]["inputs"]["seed"], 3'000'000'000LL % 2147483647);
  EXPECT_EQ(g["9002"]["inputs"]["blocks_to_swap"], 16);
  EXPECT_EQ(g["9002"]["inputs"]["swap_io_components"], true);
  EXPECT_EQ(g["9002"]["inputs"]["attention_mode"], kRetouchProfile.attention_mode);
}

TEST(RestoreGraph, StrengthsSetTheRedrawsAndAZeroSkipsOne) {
  const struct {
    json request;
    double image_denoise, face_denoise;
    json saved, face_destination;
  } cases[] = {
      {{{"restore_strength", 1}}, 0.525, 0.5, json::array({"644", 0}), json::array({"640", 0})},
      {{{"image_strength", 0}, {"face_strength", 0.2}}, 0.0001, 0.2, json::array({"644", 0}), json::array({"604", 0})},
      {{{"image_strength", 0.3}, {"face_strength", 0}}, 0.3, 0.0001, json::array({"640", 0}), json::array({"640", 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const json before = shipped_template("restore");
    const json g = build_restore_graph(before, "quorvel_a.png", restore_strengths(c.request), 77, 99, kRetouchProfile);
    EXPECT_EQ(graph_problems(g), std::vector<std::string>{});
    EXPECT_EQ(g.size(), 38u);
    EXPECT_DOUBLE_EQ(g["616"]["inputs"]["denoise"].get<double>(), c.image_denoise);
    EXPECT_DOUBLE_EQ(g["612"]["inputs"]["denoise"].get<double>(), c.face_denoise);
    EXPECT_EQ(g["616"]["inputs"]["seed"], 77);
    EXPECT_EQ(g["612"]["inputs"]["seed"], 99);
    EXPECT_EQ(g["613"]["inputs"]["images"], c.saved);
    EXPECT_EQ(g["644"]["inputs"]["destination"], c.face_destination);
  }
}

TEST(RetouchGraph, PatchesImagePromptAndSeed) {
  const json before = shipped_template("retouch");
  const json g = build_retouch_graph(before, "quorvel_b.jpg", "去掉痘痘", 42, false, 4, kRetouchProfile);
  EXPECT_EQ(changed_nodes(before, g), (std::set<std::string>{"13", "14", "21"}));
  EXPECT_EQ(g["14"]["inputs"]["image"], "quorvel_b.jpg");
  EXPECT_EQ(g["13"]["inputs"]["text"], "去掉痘痘");
  EXPECT_EQ(g["21"]["inputs"]["noise_seed"], 42);
  EXPECT_EQ(g["6"]["inputs"]["images"], json::array({"25", 0}));
}

TEST(RetouchGraph, UpscaleReplacesTheScaleBackWithTheDetailGroup) {
  const json g = build_retouch_graph(shipped_template("retouch"), "quorvel_b.jpg", "去掉痘痘", 42, true, 2, kRetouchProfile);
  EXPECT_EQ(graph_problems(g), std::vector<std::string>{});
  EXPECT_FALSE(g.contains("15"));
  EXPECT_FALSE(g.contains("25"));
  EXPECT_EQ(g["6"]["inputs"]["images"], kLink9003);
  EXPECT_EQ(g["9020"]["inputs"]["image"], json::array({"11", 0}));
  EXPECT_EQ(g["9018"]["inputs"]["image"], json::array({"14", 0}));
  EXPECT_EQ(g["9021"]["inputs"]["image"], json::array({"14", 0}));
  EXPECT_EQ(g["9019"]["inputs"]["b"], 2);
}

TEST(UpscaleGraph, SeedVr2ModeIsTheDetailGroupAlone) {
  const json g = build_upscale_graph("quorvel_c.png", 4, kSeedvr2Mode, kRetouchProfile, 5);
  EXPECT_EQ(graph_problems(g), std::vector<std::string>{});
  std::set<std::string> ids;
  for (const auto& [id, node] : g.items()) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::string>{"14", "6", "9002", "9003", "9017", "9018", "9019", "9020", "9021", "9022",
                                        "9023"}));
  EXPECT_EQ(g["6"]["inputs"]["filename_prefix"], "Quorvel_upscale");
  EXPECT_EQ(g["6"]["inputs"]["images"], kLink9003);
  EXPECT_EQ(g["9020"]["inputs"]["image"], json::array({"14", 0}));
  EXPECT_EQ(g["9022"]["inputs"]["b"], 4);
}

TEST(UpscaleGraph, RealismModeRefinesProtectsTextThenUpscales) {
  const json g = build_upscale_graph("quorvel_c.png", 2, kRealismMode, kRetouchProfile, 1234);
  EXPECT_EQ(graph_problems(g), std::vector<std::string>{});
  EXPECT_EQ(g.size(), 2u + 30u + 8u);
  EXPECT_FALSE(g.contains("9021"));
  EXPECT_EQ(g["21"]["inputs"]["noise_seed"], 1234);
  EXPECT_EQ(g["23"]["inputs"]["steps"], 6);
  EXPECT_EQ(g["9"]["class_type"], "SamplerCustomAdvanced");
  EXPECT_EQ(g["12"]["inputs"],
            (json{{"image_ref", {"10", 0}}, {"image_target", {"11", 0}}, {"method", "mkl"}, {"strength", 0.32},
                  {"multithread", true}}));
  EXPECT_EQ(g["36"]["inputs"]["destination"], json::array({"30", 0}));
  EXPECT_EQ(g["33"]["inputs"]["prompt"], "logo. brand. trademark. text. letter. word");
  EXPECT_EQ(g["9020"]["inputs"]["image"], json::array({"36", 0}));
  EXPECT_EQ(g["9018"]["inputs"]["image"], json::array({"14", 0}));
  EXPECT_EQ(g["15"]["inputs"]["image"], json::array({"14", 0}));
  EXPECT_EQ(g["9022"]["inputs"]["a"], json::array({"15", 0}));
  EXPECT_EQ(g["9023"]["inputs"]["a"], json::array({"15", 1}));
  EXPECT_EQ(g["6"]["inputs"]["images"], kLink9003);
}

TEST(UpscaleGraph, RealismWithoutASeedDrawsOne) {
  json a = json::object(), b = json::object();
  a["14"] = b["14"] = {{"class_type", "LoadImage"}, {"inputs", {{"image", "x.png"}}}};
  add_realism_upscale_nodes(a, json::array({"14", 0}), 2, kRetouchProfile);
  add_realism_upscale_nodes(b, json::array({"14", 0}), 2, kRetouchProfile);
  EXPECT_LT(a["21"]["inputs"]["noise_seed"].get<std::uint64_t>(), kSeedLimit);
  EXPECT_NE(a["21"]["inputs"]["noise_seed"], b["21"]["inputs"]["noise_seed"]);
}

TEST(VramProfile, BlocksToSwapByTotalMemory) {
  const struct {
    long long mb;
    int blocks;
  } cases[] = {{0, 36}, {9999, 36}, {10000, 16}, {13999, 16}, {14000, 0}, {24000, 0}, {24576, 0}};
  for (const auto& c : cases) {
    const VramProfile p = vram_profile_for(c.mb);
    EXPECT_EQ(p.blocks_to_swap, c.blocks) << c.mb;
    EXPECT_EQ(p.swap_io_components, c.blocks > 0) << c.mb;
  }
}

}  // namespace
}  // namespace quorvel::backend::pipelines
