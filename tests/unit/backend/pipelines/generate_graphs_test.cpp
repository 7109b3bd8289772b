// The text-to-image graph builders compared against the shipped templates: each model family
// and option changes exactly the nodes it should.
#include "backend/pipelines/generate_graphs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backend/pipelines/flux_graph.h"
#include "backend/pipelines/request_values.h"
#include "graph_lint.h"
#include "test_support.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;

// QUORVEL_SOURCE_DIR is the source tree given at build time; templates are read from its backend
// folder.
const std::filesystem::path kSource = QUORVEL_SOURCE_DIR;
// One profile for every build, so values it decides, such as the blocks_to_swap of 36 checked
// below, are the same in each test.
const VramProfile kGenerateProfile = vram_profile_for(8000);

json workflow(std::string_view stem) { return load_workflow(kSource / "backend", stem); }

// The base request is prompt 一只猫, ratio 1:1, 1 megapixel and batch 2; `extra` replaces or adds
// keys before parsing.
GenerateRequest request(json extra) {
  json body = {{"prompt", "一只猫"}, {"ratio", "1:1"}, {"megapixels", 1}, {"batch", 2}};
  body.update(extra);
  return parse_generate_request(body);
}

BuiltGraph build(json extra, std::uint64_t seed = 42) {
  const auto r = request(std::move(extra));
  const std::string stem = template_stem_for(r);
  // template_stem_for picks the template from the parsed request; when it names none the builder
  // gets a null template.
  return build_generate_graph(r, stem.empty() ? json() : workflow(stem), seed, kGenerateProfile);
}

// Node ids whose content differs between two graphs (added, removed or changed).
std::set<std::string> changed(const json& before, const json& after) {
  // The first loop finds nodes removed or changed in `after`, the second those only `after` has,
  // so a node counts once whatever befell it.
  std::set<std::string> out;
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (!after.contains(it.key()) || after[it.key()] != it.value()) out.insert(it.key());
  }
  for (auto it = after.begin(); it != after.end(); ++it) {
    if (!before.contains(it.key())) out.insert(it.key());
  }
  return out;
}

TEST(GenerateGraphs, Qwen) {
  const auto b = build({{"model", "qwen_image_2_1"}, {"ratio", "9:16"}, {"cfg", 2.5}, {"negative", " 模糊 "}});
  const json& g = b.graph;
  // Exactly six nodes of the text_to_image template change: prompt, negative, ratio, batch, cfg
  // and seed.
  EXPECT_EQ(changed(workflow("text_to_image"), g), (std::set<std::string>{"485", "490", "493", "498", "500", "502"}));
  EXPECT_EQ(g["500"]["inputs"]["value"], "一只猫");
  EXPECT_EQ(g["493"]["inputs"]["negative_prompt"], " 模糊 ");
  // The builder passes the ratio on as the node's own label, "9:16" turned into "9:16 (Portrait
  // Widescreen)".
  EXPECT_EQ(g["498"]["inputs"]["aspect_ratio"], "9:16 (Portrait Widescreen)");
  EXPECT_EQ(g["502"]["inputs"]["batch_size"], 2);
  EXPECT_EQ(g["485"]["inputs"]["cfg"], 2.5);
  EXPECT_EQ(g["490"]["inputs"]["seed"], 42);
  EXPECT_EQ(b.sampling_node, "482");
  // The record keeps megapixels as the double 1.0 and the seed as the string "42", and adds
  // upscale, upscale_scale 4 and transparent with their defaults.
  EXPECT_EQ(b.settings.dump(),
            R"({"model":"qwen_image_2_1","prompt":"一只猫","negative":" 模糊 ","ratio":"9:16","megapixels":1.0,"batch":2,"cfg":2.5,"seed":"42","upscale":false,"upscale_scale":4,"transparent":false})");
}

TEST(GenerateGraphs, QwenTransparentWithUpscale) {
  const auto b = build({{"model", "qwen_image_2_1"}, {"transparent", true}, {"upscale", true}, {"upscale_scale", 2},
                        {"prompt", "参考图片编号：图1。请按这些编号理解提示词中的图片引用。玻璃杯"}});
  const json& g = b.graph;
  // Node 9011 keeps the user's prompt, marked transparent_cutout, while node 500 gets it wrapped
  // in the English RGBA sentences with the leading numbering text dropped.
  EXPECT_EQ(g["9011"]["inputs"]["value"], "参考图片编号：图1。请按这些编号理解提示词中的图片引用。玻璃杯");
  EXPECT_EQ(g["9011"]["_meta"], json({{"title", "用户原始提示词"}, {"transparent_cutout", true}}));
  EXPECT_EQ(g["500"]["inputs"]["value"],
            "This is an RGBA image with transparency. 玻璃杯. The image has alpha channel and the background is transparent.");
  // The upscaled cutout is saved from 9016; the chain starts at the decoded image of 481, and
  // scale 2 appears both as 9014's scale_by and as 9019's b.
  EXPECT_EQ(g["479"]["inputs"]["images"], json({"9016", 0}));
  EXPECT_EQ(g["9012"]["inputs"]["image"], json({"481", 0}));
  EXPECT_EQ(g["9014"]["inputs"]["scale_by"], 2.0);
  EXPECT_EQ(g["9019"]["inputs"]["b"], 2);
  EXPECT_EQ(g["9002"]["inputs"]["blocks_to_swap"], 36);
  EXPECT_EQ(b.settings["transparent"], true);
  // The record keeps the prompt as the user sent it, the text in node 9011, not the wrapped one.
  EXPECT_EQ(b.settings["prompt"], g["9011"]["inputs"]["value"]);
}

TEST(GenerateGraphs, ZImage) {
  // No model given, so the z_image_turbo template is used; megapixels "1" gives 1024 × 1024 with
  // the batch of 2 in node 13, while the record keeps "1" as sent.
  const auto plain = build({{"steps", 12}, {"megapixels", "1"}});
  EXPECT_EQ(changed(workflow("z_image_turbo"), plain.graph), (std::set<std::string>{"3", "9", "13", "27"}));
  EXPECT_EQ(plain.graph["13"]["inputs"], json({{"width", 1024}, {"height", 1024}, {"batch_size", 2}}));
  EXPECT_EQ(plain.graph["3"]["inputs"]["steps"], 12);
  EXPECT_EQ(plain.graph["9"]["inputs"]["filename_prefix"], "Quorvel_zimage");
  EXPECT_EQ(plain.settings["megapixels"], "1");  // as sent
  EXPECT_EQ(plain.sampling_node, "3");

  const auto enhanced = build({{"enhance", true}, {"upscale", true}});
  const json& g = enhanced.graph;
  // Enhance chains the model through 28 → 80 → 81 → 11; upscale takes the decoded image from 8 and
  // saves from 9003, with the default scale 4 in node 9022.
  EXPECT_EQ(g["80"]["inputs"]["model"], json({"28", 0}));
  EXPECT_EQ(g["81"]["inputs"]["model"], json({"80", 0}));
  EXPECT_EQ(g["11"]["inputs"]["model"], json({"81", 0}));
  EXPECT_EQ(g["9020"]["inputs"]["image"], json({"8", 0}));
  EXPECT_EQ(g["9"]["inputs"]["images"], json({"9003", 0}));
  EXPECT_EQ(g["9022"]["inputs"]["b"], 4);
}

TEST(GenerateGraphs, Photography) {
  const auto b = build({{"photography_style", true}, {"batch", 4}, {"upscale", false}, {"ratio", "3:4"}}, 9);
  const json& g = b.graph;
  // Only nodes 4, 13, 20 and 82 change; node 78 keeps the template's seed, while the request's
  // seed 9 goes to 13.
  EXPECT_EQ(changed(workflow("photography_original"), g), (std::set<std::string>{"4", "13", "20", "82"}));
  EXPECT_EQ(g["20"]["inputs"]["启用自定义尺寸"], true);
  // Ratio 3:4 becomes a custom size of 1152 × 1536 in node 20.
  EXPECT_EQ(g["20"]["inputs"]["宽度"], 1152);
  EXPECT_EQ(g["20"]["inputs"]["高度"], 1536);
  EXPECT_EQ(g["13"]["inputs"]["noise_seed"], 9);
  EXPECT_EQ(g["78"]["inputs"]["seed"], 4044656537LL);
  EXPECT_EQ(g["82"]["inputs"]["blocks_to_swap"], 36);
  EXPECT_EQ(g["82"]["inputs"]["swap_io_components"], true);
  EXPECT_EQ(b.sampling_nodes, (std::vector<std::string>{"13", "14"}));
  // Photography overrides the request: the record shows batch 1 and upscale true although batch 4
  // and no upscale were sent, and an output size of 3328 × 4608.
  EXPECT_EQ(b.settings["batch"], 1);
  EXPECT_EQ(b.settings["upscale"], true);
  EXPECT_EQ(b.settings["output_size"], json({3328, 4608}));
}

TEST(GenerateGraphs, FluxBatchAndEnhance) {
  // Batch 3 is three samplers each on a batch-1 latent, seeded 100, 101 and 102; their images are
  // joined pairwise by 401 and 402, and 402 is saved.
  const auto b = build({{"model", "flux2_klein"}, {"batch", 3}, {"enhance", true}, {"ratio", "16:9"}}, 100);
  const json& g = b.graph;
  EXPECT_EQ(g["21"]["inputs"]["noise_seed"], 100);
  EXPECT_EQ(g["303"]["inputs"]["noise_seed"], 101);
  EXPECT_EQ(g["306"]["inputs"]["noise_seed"], 102);
  EXPECT_EQ(g["401"]["inputs"], json({{"image1", {"11", 0}}, {"image2", {"305", 0}}}));
  EXPECT_EQ(g["402"]["inputs"], json({{"image1", {"401", 0}}, {"image2", {"308", 0}}}));
  EXPECT_EQ(g["9"]["inputs"]["images"], json({"402", 0}));
  // Enhance puts the LoRA node 80 in front of the model node 24.
  EXPECT_EQ(g["24"]["inputs"]["model"], json({"80", 0}));
  EXPECT_EQ(g["80"]["inputs"]["lora_name"], "flux\\Flux2-Klein-9B-consistency-V2.safetensors");
  EXPECT_EQ(g["20"]["inputs"]["batch_size"], 1);
  EXPECT_EQ(b.sampling_nodes, (std::vector<std::string>{"3", "304", "307"}));
  // At 1 megapixel, 16:9 is 1376 × 768.
  EXPECT_EQ(flux::dimensions("16:9", 1), (std::pair<int, int>{1376, 768}));
}

TEST(GenerateGraphs, FluxReferences) {
  // Two reference images: 105 loads the second, and conditioning runs 103 → 108 and 104 → 109 into
  // the sampler's positive and negative.
  flux::FluxGraphRequest r;
  r.prompt = "换装";
  r.images = {"quorvel_a.png", "quorvel_b.png"};
  const json g = flux::build_graph(r);
  EXPECT_EQ(g["105"]["inputs"]["image"], "quorvel_b.png");
  EXPECT_EQ(g["108"]["inputs"]["conditioning"], json({"103", 0}));
  EXPECT_EQ(g["109"]["inputs"]["conditioning"], json({"104", 0}));
  EXPECT_EQ(g["24"]["inputs"]["positive"], json({"108", 0}));
  EXPECT_EQ(g["24"]["inputs"]["negative"], json({"109", 0}));
  // Four references are refused with an exception.
  r.images.assign(4, "x.png");
  EXPECT_THROW(flux::build_graph(r), std::exception);
}

TEST(GenerateGraphs, Moss) {
  const auto plain = build({{"model", "moss_image"}, {"negative", "  "}});
  // Without enhance node 104 is absent and 105 takes the model straight from 101; a negative of
  // only spaces leaves the template's node 107 as it is.
  const json& g = plain.graph;
  EXPECT_FALSE(g.contains("104"));
  EXPECT_EQ(g["105"]["inputs"]["model"], json({"101", 0}));
  EXPECT_EQ(g["107"], workflow("moss_image")["107"]);  // blank negative keeps the template's
  EXPECT_EQ(g["106"]["inputs"]["text"], "一只猫");
  EXPECT_EQ(g["9"]["inputs"]["filename_prefix"], "Quorvel_moss");

  // With enhance, 104 is added and the negative goes into 107 trimmed, while the record keeps it
  // with its spaces.
  const auto enhanced = build({{"model", "moss_image"}, {"enhance", true}, {"negative", " 低质量 "}, {"upscale", true}});
  EXPECT_TRUE(enhanced.graph.contains("104"));
  EXPECT_EQ(enhanced.graph["107"]["inputs"]["text"], "低质量");
  EXPECT_EQ(enhanced.graph["9"]["inputs"]["images"], json({"9003", 0}));
  EXPECT_EQ(enhanced.graph["9020"]["inputs"]["image"], json({"8", 0}));
  EXPECT_EQ(enhanced.settings["negative"], " 低质量 ");

  // With a layout and an empty prompt, node 106 gets a JSON document whose summary caption is
  // built from the region's label and caption; the record keeps the layout as sent.
  const auto layout = build({{"model", "moss_image"},
                             {"prompt", ""},
                             {"layout", {{"regions", {{{"label", "object"}, {"caption", "苹果"}, {"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 0.5}}}}}}});
  const json doc = json::parse(layout.graph["106"]["inputs"]["text"].get<std::string>());
  EXPECT_EQ(doc["summary"]["caption"], "物体：苹果。");
  EXPECT_EQ(layout.settings["layout"]["regions"][0]["caption"], "苹果");
}

// The moss record keeps negative, ratio, megapixels and batch exactly as the request sent them,
// while the graph gets the parsed values.
TEST(GenerateGraphs, MossRecordKeepsValuesAsSent) {
  // Null negative and the strings "2" reach the record unchanged, while node 108 gets the parsed
  // batch of 2.
  const auto b = build({{"model", "moss_image"}, {"negative", nullptr}, {"megapixels", "2"}, {"batch", "2"}});
  EXPECT_EQ(b.settings["negative"], nullptr);
  EXPECT_EQ(b.settings["megapixels"], "2");
  EXPECT_EQ(b.settings["batch"], "2");
  EXPECT_EQ(b.graph["108"]["inputs"]["batch_size"], 2);
  EXPECT_EQ(b.graph["107"], workflow("moss_image")["107"]);  // null counts as empty: the template's negative stays
  // An absent negative is recorded as an empty string, a null one as null.
  EXPECT_EQ(build({{"model", "moss_image"}}).settings["negative"], "");
}

TEST(GenerateGraphs, CharacterSourcePage) {
  // Only the value "character" is recorded as source_page; any other value is left out of the
  // record.
  EXPECT_EQ(build({{"source_page", "character"}}).settings["source_page"], "character");
  EXPECT_FALSE(build({{"source_page", "other"}}).settings.contains("source_page"));
}

}  // namespace
}  // namespace quorvel::backend::pipelines

namespace quorvel::backend::pipelines {
namespace {

// Every graph the route can build passes the engine's checks (graph_lint.h).
TEST(GenerateGraphs, EveryBuiltGraphFitsTheCatalogue) {
  // One request per model and option set, each with the options that add the most nodes.
  const json variants[] = {
      {{"model", "qwen_image_2_1"}, {"transparent", true}, {"upscale", true}},
      {{"model", "z_image_turbo"}, {"enhance", true}, {"upscale", true}},
      {{"model", "z_image_turbo"}, {"photography_style", true}},
      {{"model", "flux2_klein"}, {"batch", 4}, {"enhance", true}, {"upscale", true}},
      {{"model", "moss_image"}, {"enhance", true}, {"upscale", true}},
      {{"model", "moss_image"}},
  };
  for (const json& v : variants) {
    EXPECT_EQ(testing::graph_problems(build(v).graph), std::vector<std::string>{}) << v.dump();
  }
  // The engine's size picker takes every ratio the route offers, at both ends of its megapixels.
  for (const char* ratio : {"1:1", "2:3", "3:2", "3:4", "4:3", "9:16", "16:9", "21:9"}) {
    for (const double megapixels : {0.5, 8.0}) {
      const json v{{"model", "qwen_image_2_1"}, {"ratio", ratio}, {"megapixels", megapixels}};
      EXPECT_EQ(testing::graph_problems(build(v).graph), std::vector<std::string>{}) << v.dump();
    }
  }
}

}  // namespace
}  // namespace quorvel::backend::pipelines
