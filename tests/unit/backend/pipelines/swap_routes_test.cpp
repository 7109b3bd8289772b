// Outfit and head swap graphs from one table: images, prefix, seed, the requirement's three
// ways into the outfit graph, the head swap's instruction and the detail upscale.
#include "backend/pipelines/swap_routes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/pipelines/request_values.h"
#include "graph_lint.h"
#include "received_body.h"
#include "tool_fixtures.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;
using testing::changed_nodes;
using testing::graph_problems;
using testing::shipped_template;

// One VRAM profile shared by every graph built in this file.
const VramProfile kSwapProfile = vram_profile_for(16000);

// Repeats one CJK character, which takes several bytes in UTF-8. The limit tests below therefore
// show that lengths are counted in characters: chars(1000) is accepted although it is far longer
// than 1000 bytes.
std::string chars(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "字";
  return s;
}

// Every graph gets the same two file names, seed 9 and scale 2, so the tests can look for those
// exact values.
json build(SwapKind kind, std::string extra, bool upscale = false) {
  const SwapRoute& route = swap_route(kind);
  SwapRequest r;
  r.extra = std::move(extra);
  r.upscale = upscale;
  r.upscale_scale = 2;
  // Built from the shipped template of the route's own file, so the tests compare against what is
  // installed.
  return build_swap_graph(route, shipped_template(route.file.stem), "quorvel_p.png", "quorvel_r.jpg", r, 9, kSwapProfile);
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
    const json before = shipped_template(route.file.stem);
    const json g = build(c.kind, "");
    // Exactly three nodes differ from the template: person image, reference image and sampler. The
    // save prefix is checked below but is not among them, so the template already holds it.
    EXPECT_EQ(changed_nodes(before, g), c.changed);
    EXPECT_EQ(g[c.person]["inputs"]["image"], "quorvel_p.png");
    EXPECT_EQ(g[c.reference]["inputs"]["image"], "quorvel_r.jpg");
    EXPECT_EQ(g[c.save]["inputs"]["filename_prefix"], c.prefix);
    EXPECT_EQ(g[c.sampler]["inputs"]["seed"], 9);
    // The table's sampler id must match the node whose seed was set.
    EXPECT_EQ(route.sampler, c.sampler);
  }
}

TEST(SwapGraphs, OutfitRequirementSteersOrReplacesTheInstructionWriter) {
  // The template's instruction writer, kept for the comparison at the end.
  const json writer = shipped_template("outfit")["230"];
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
  // The cases show the rule: 89 characters keep the writer, and 90 characters replace it with a
  // fixed lead-in followed by the text. A requirement that names both <image1> and <image2>
  // replaces it with the text alone, and braces stay literal text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    const json g = build(SwapKind::Outfit, c.extra);
    // No problems may be found, even after removing nodes 228 to 230, so nothing may still point
    // at them.
    EXPECT_EQ(graph_problems(g), std::vector<std::string>{});
    if (c.writer_kept) {
      ASSERT_TRUE(g.contains("230"));
      const std::string request = g["230"]["inputs"]["prompt"];
      // The requirement is placed between the priority label and the closing instruction of node
      // 230's request.
      EXPECT_NE(request.find("\n【用户补充要求（最高优先级）】：" + c.extra + "\n请严格按照"), std::string::npos);
      // Node 116 takes its prompt from output 0 of the writer.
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
  const std::string base = shipped_template("head_swap")["496"]["inputs"]["prompt"];
  EXPECT_EQ(build(SwapKind::HeadSwap, "")["496"]["inputs"]["prompt"], base);
  const std::string prompt = build(SwapKind::HeadSwap, "保留刘海")["496"]["inputs"]["prompt"];
  EXPECT_NE(prompt, base);
  // rfind with position 0 is a starts-with check.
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
    // Both inserted upscale inputs read output 0 of the colour-calibration node named in the case.
    EXPECT_EQ(g["9020"]["inputs"]["image"], json::array({c.behind, 0}));
    EXPECT_EQ(g["9021"]["inputs"]["image"], json::array({c.behind, 0}));
    // The save node now takes its images from node 9003 instead of the calibration node.
    EXPECT_EQ(g[c.save]["inputs"]["images"], json::array({"9003", 0}));
    // Node 9019's b input carries the scale of 2 set in build.
    EXPECT_EQ(g["9019"]["inputs"]["b"], 2);
  }
}

using SwapChecks = testing::WithoutEngine;
using testing::data_url;
using testing::error_of;
using testing::flat_png;

// The cases fix the order of the checks. Quality is tested first, even when extra_prompt is also
// wrong, then the requirement's type and length, the two images, the data, the byte limit, the
// pixel count, the upscale flag and scale, the upscaled size, and the decode last.
TEST_F(SwapChecks, MessagesInOrderAtAndPastTheLimits) {
  // One small valid PNG serves as both images, so each case changes only what it means to test.
  const std::string small = data_url(flat_png(64, 48));
  const json both = {{"person", small}, {"clothing", small}};
  // Overlays the case's members on top of the two valid images.
  const auto with = [&](json extra) {
    json body = both;
    body.update(extra);
    return body;
  };
  // 5000x4001 is 20,005,000 pixels and is refused, while 5000x4000, exactly 20,000,000, passes
  // that check. The byte limit works the same way: one byte over fails on size, and exactly the
  // limit fails only when decoded. Scale 4.0 is refused like 3, so only the integers 2 and 4 are
  // accepted.
  const struct {
    json request;
    const char* message;
  } cases[] = {
      {with({{"quality", "ultra"}, {"extra_prompt", 5}}), "画质选项无效"},
      {with({{"quality", 1}}), "画质选项无效"},
      {with({{"extra_prompt", 5}}), "补充要求不能超过 1000 字"},
      {with({{"extra_prompt", chars(1001)}, {"person", "x"}}), "补充要求不能超过 1000 字"},
      {with({{"extra_prompt", chars(1000)}, {"person", "x"}}), "请选择两张参考图片"},
      {{{"person", small}}, "请选择两张参考图片"},
      {with({{"person", "data:image/png;base64,@@@@"}}), "参考图片数据无效"},
      {with({{"clothing", data_url(std::string(kImageByteLimit + 1, 'x'))}}), "每张图片不能超过 18 MB"},
      {with({{"clothing", data_url(std::string(kImageByteLimit, 'x'))}}), "图片已损坏或格式不支持，请重新选择"},
      {with({{"person", data_url(flat_png(5000, 4001))}}), "请选择不超过 2000 万像素的 JPG、PNG 或 WEBP 图片"},
      {with({{"upscale", "1"}}), "细节放大选项无效"},
      {with({{"upscale_scale", 3}}), "细节放大倍数只能选择 2 倍或 4 倍"},
      {with({{"upscale_scale", 4.0}}), "细节放大倍数只能选择 2 倍或 4 倍"},
      {with({{"person", data_url(flat_png(5000, 4000))}, {"upscale", true}, {"upscale_scale", 4}}),
       "放大后的图片过大，请选择较低的放大倍数或缩小原图后重试"},
      // The pixels after everything else: none of the checks above decodes one.
      {with({{"person", data_url(testing::scrambled_png(64, 48))}, {"upscale", "1"}}), "细节放大选项无效"},
      {with({{"clothing", data_url(testing::scrambled_png(64, 48))}}), "图片已损坏或格式不支持，请重新选择"},
      // Checks passed: without an engine the route's own failure follows.
      {with({{"person", data_url(flat_png(5000, 4000))}, {"upscale", true}, {"upscale_scale", 2}, {"quality", "high"}}),
       "换装任务提交失败"},
  };
  for (const auto& c : cases) {
    // Each request is also sent in its received form, built with kSwapDataUrls, and both must give
    // the same message and status.
    for (const json& request : {c.request, testing::as_received(c.request, kSwapDataUrls)}) {
      const ToolReply reply = submit_swap(SwapKind::Outfit, request, service);
      EXPECT_EQ(error_of(reply), c.message) << c.request.dump().substr(0, 120);
      // Only the submission failure gives 502; every validation message gives 400.
      EXPECT_EQ(reply.status, std::string(c.message) == "换装任务提交失败" ? 502 : 400);
    }
  }
  // Head swap passes the same checks and then fails with its own family message.
  EXPECT_EQ(error_of(submit_swap(SwapKind::HeadSwap, both, service)), "头部替换任务提交失败");
}

using StandinSwaps = testing::StandinTools;

TEST_F(StandinSwaps, OutfitAndHeadSwapJobs) {
  const std::string person = flat_png(300, 400), clothing = flat_png(200, 200);
  // The requirement has a leading space and 90 characters. The settings show it trimmed, and 90
  // characters are enough to remove the writer, as the next lines check.
  ToolReply reply = submit_swap(SwapKind::Outfit,
                                {{"person", data_url(person)}, {"clothing", data_url(clothing)}, {"extra_prompt", " " + chars(90)}},
                                service);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.body.items()) keys.push_back(key);
  // The reply members must come in this exact order.
  EXPECT_EQ(keys, (std::vector<std::string>{"prompt_id", "tool_settings", "source_url", "clothing_url"}));
  EXPECT_EQ(reply.body["tool_settings"]["extra_prompt"], chars(90));
  EXPECT_EQ(reply.body["tool_settings"]["seed_random"], true);
  json graph = engine_graph(reply.body["prompt_id"]);
  EXPECT_FALSE(graph.contains("230"));
  // The graph holds the seed as a 64-bit number, while the settings carry it as text.
  EXPECT_EQ(std::to_string(graph["70"]["inputs"]["seed"].get<std::uint64_t>()), reply.body["tool_settings"]["seed"]);
  // The clothing image is saved byte for byte in the input directory, under the name the graph
  // uses.
  EXPECT_EQ(test::read_file(dir.path() / "input" / graph["223"]["inputs"]["image"].get<std::string>()), clothing);
  EXPECT_EQ(reply.body["clothing_url"], "/api/source?filename=" + graph["223"]["inputs"]["image"].get<std::string>());

  reply = submit_swap(SwapKind::HeadSwap, {{"person", data_url(person)}, {"clothing", data_url(clothing)}},
                      service);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  // The job must finish with success, and its first image name must start with the head-swap
  // prefix.
  const auto status = jobs::testing::final_status(service, reply.body["prompt_id"]);
  ASSERT_EQ(status["status"], "success");
  EXPECT_EQ(status["images"][0]["filename"].get<std::string>().rfind("Quorvel_head_swap_", 0), 0u);

  // The engine refuses the graph: this family's own message, node facts only.
  script(json::parse(R"({"refuse_prompt": {"490": {"class_type": "KSampler", "errors": [{"type": "value_not_in_list",
      "message": "m", "details": "/secret", "extra_info": {"input_name": "sampler_name"}}]}}})"));
  reply = submit_swap(SwapKind::HeadSwap, {{"person", data_url(person)}, {"clothing", data_url(clothing)}},
                      service);
  EXPECT_EQ(reply.status, 502);
  // The refusal gets this family's own message, and no part of the engine's details reaches the
  // reply.
  EXPECT_EQ(error_of(reply), "ComfyUI 拒绝了头部替换任务");
  EXPECT_EQ(reply.body.dump().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::backend::pipelines
