// Lint of the shipped workflow templates against the node catalogue that the stand-in engine
// also uses, the patch points the routes rely on, the fixed texts and the model files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/pipelines/graph_lint.h"
#include "backend/workflows/template_nodes.h"
#include "test_support.h"

namespace quorvel::backend::nodes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

const fs::path kWorkflowDir = fs::path(QUORVEL_SOURCE_DIR) / "backend" / "workflows";
std::string template_text(std::string_view stem) {
  return test::read_file(kWorkflowDir / (std::string(stem) + ".json"));
}

ordered_json load(std::string_view stem) { return ordered_json::parse(template_text(stem)); }

std::vector<std::string> member_order(const ordered_json& graph) {
  std::vector<std::string> ids;
  for (const auto& [id, node] : graph.items()) ids.push_back(id);
  return ids;
}

TEST(WorkflowTemplates, TheShippedSetParsesWithItsNodeCounts) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(kWorkflowDir)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().stem().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected;
  for (const auto& t : kTemplates) expected.emplace_back(t.stem);
  EXPECT_EQ(files, expected);

  for (const auto& t : kTemplates) {
    SCOPED_TRACE(std::string(t.stem));
    const auto graph = load(t.stem);
    ASSERT_TRUE(graph.is_object());
    EXPECT_EQ(graph.size(), t.nodes);
    size_t savers = 0;
    for (const auto& [id, node] : graph.items()) {
      EXPECT_FALSE(id.empty() || id.find_first_not_of("0123456789") != std::string::npos) << id;
      ASSERT_TRUE(node.is_object() && node.contains("class_type") && node["class_type"].is_string()) << id;
      ASSERT_TRUE(node.contains("inputs") && node["inputs"].is_object()) << id;
      if (node["class_type"] == "SaveImage") ++savers;
    }
    EXPECT_EQ(savers, 1u);
  }
}

TEST(WorkflowTemplates, EveryNodeFitsTheEngineCatalogue) {
  for (const auto& t : kTemplates) {
    EXPECT_EQ(pipelines::testing::graph_problems(json::parse(template_text(t.stem))), std::vector<std::string>{})
        << t.stem;
  }
}

// The lint refuses what the engine refuses: one faulty change of a shipped template per rule.
TEST(WorkflowTemplates, TheLintRefusesWhatTheEngineRefuses) {
  const struct {
    std::string_view stem;
    std::function<void(json&)> change;
    std::string problem;
  } cases[] = {
      {"z_image_turbo", [](json& g) { g["3"]["inputs"]["steps"] = 0; }, "3.steps: value_smaller_than_min 0"},
      {"z_image_turbo", [](json& g) { g["3"]["inputs"]["denoise"] = 1.5; }, "3.denoise: value_bigger_than_max 1.5"},
      {"z_image_turbo", [](json& g) { g["3"]["inputs"]["seed"] = -1; }, "3.seed: value_smaller_than_min -1"},
      {"z_image_turbo", [](json& g) { g["3"]["inputs"]["steps"] = "abc"; }, "3.steps: invalid_input_type \"abc\""},
      {"z_image_turbo", [](json& g) { g["13"]["inputs"]["width"] = 8; }, "13.width: value_smaller_than_min 8"},
      {"photography_original", [](json& g) { g["72"]["inputs"]["scale_by"] = 10; }, "72.scale_by: value_bigger_than_max 10"},
      {"z_image_turbo", [](json& g) { g["8"]["inputs"]["samples"] = json::array({"27", 0}); },
       "8.samples: return_type_mismatch CONDITIONING into LATENT"},
      {"text_to_image", [](json& g) { g["485"]["inputs"].erase("cfg"); }, "485.cfg: required_input_missing"},
      {"restore", [](json& g) { g["640"]["inputs"]["blend_mode"] = "lighten"; }, "640.blend_mode: value_not_in_list \"lighten\""},
      {"text_to_image", [](json& g) { g["497"]["inputs"]["device"] = "npu"; }, "497.device: value_not_in_list \"npu\""},
      {"z_image_turbo", [](json& g) { g["11"]["inputs"]["sampling"] = "karras"; }, "11.sampling: value_not_in_list \"karras\""},
      {"z_image_turbo", [](json& g) { g["3"]["inputs"]["sampler_name"] = "euler_fast"; },
       "3.sampler_name: value_not_in_list \"euler_fast\""},
      {"z_image_turbo", [](json& g) { g["13"]["class_type"] = "EmptySD4LatentImage"; },
       "13: missing_node_type \"EmptySD4LatentImage\""},
      {"z_image_turbo", [](json& g) { g["11"]["inputs"]["model"] = json::array({"3", 0}); },
       "11.model: return_type_mismatch LATENT into MODEL"},
      {"z_image_turbo",
       [](json& g) {  // the prompt made from the zeroed prompt: 27 -> 33 -> 27
         g["27"] = {{"class_type", "ConditioningZeroOut"}, {"inputs", {{"conditioning", json::array({"33", 0})}}}};
       },
       "33.conditioning: dependency_cycle through 27"},
      // The engine's size picker: its ratio list, 0.1-16 megapixels and sizes rounded to a multiple
      // of 8-128; a link names its node by text.
      {"text_to_image", [](json& g) { g["498"]["inputs"]["megapixels"] = 16.5; }, "498.megapixels: value_bigger_than_max 16.5"},
      {"text_to_image", [](json& g) { g["498"]["inputs"]["megapixels"] = 0.05; }, "498.megapixels: value_smaller_than_min 0.05"},
      {"text_to_image", [](json& g) { g["498"]["inputs"]["aspect_ratio"] = "5:4"; },
       "498.aspect_ratio: value_not_in_list \"5:4\""},
      {"text_to_image", [](json& g) { g["498"]["inputs"].erase("multiple"); }, "498.multiple: required_input_missing"},
      {"text_to_image", [](json& g) { g["498"]["inputs"]["multiple"] = 4; }, "498.multiple: value_smaller_than_min 4"},
      {"text_to_image", [](json& g) { g["498"]["inputs"]["multiple"] = 256; }, "498.multiple: value_bigger_than_max 256"},
      {"text_to_image", [](json& g) { g["502"]["inputs"]["width"] = json::array({498, 0}); },
       "502.width: exception_during_inner_validation [498,0]"},
      {"text_to_image", [](json& g) { g["502"]["inputs"]["width"] = json::array({"498"}); },
       "502.width: bad_linked_input [\"498\"]"},
  };
  for (const auto& c : cases) {
    json graph = json::parse(template_text(c.stem));
    c.change(graph);
    const auto problems = pipelines::testing::graph_problems(graph);
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.problem), problems.end())
        << c.stem << ": " << c.problem << " not among " << json(problems).dump();
  }
  // What the engine takes passes: its newer list values and values of other spellings.
  json graph = json::parse(template_text("z_image_turbo"));
  graph["30"]["inputs"]["type"] = "yue2";
  graph["3"]["inputs"]["sampler_name"] = "sa_solver_pece";
  graph["3"]["inputs"]["seed"] = 18446744073709551615ULL;
  graph["11"]["inputs"]["sampling"] = "img_to_img_velocity";
  EXPECT_EQ(pipelines::testing::graph_problems(graph), std::vector<std::string>{});
}

TEST(WorkflowTemplates, EveryPatchedInputExists) {
  const struct {
    std::string_view stem;
    std::vector<NodeInput> inputs;
  } cases[] = {
      {"text_to_image", {text_to_image::kPatched.begin(), text_to_image::kPatched.end()}},
      {"z_image_turbo", {z_image_turbo::kPatched.begin(), z_image_turbo::kPatched.end()}},
      {"photography_original", {photography_original::kPatched.begin(), photography_original::kPatched.end()}},
      {"moss_image", {moss_image::kPatched.begin(), moss_image::kPatched.end()}},
      {"flux_klein", {flux_klein::kPatched.begin(), flux_klein::kPatched.end()}},
      {"retouch", {retouch::kPatched.begin(), retouch::kPatched.end()}},
      {"restore", {restore::kPatched.begin(), restore::kPatched.end()}},
      {"outfit", {outfit::kPatched.begin(), outfit::kPatched.end()}},
      {"head_swap", {head_swap::kPatched.begin(), head_swap::kPatched.end()}},
      {"outpaint", {outpaint::kPatched.begin(), outpaint::kPatched.end()}},
      {"remove", {remove::kPatched.begin(), remove::kPatched.end()}},
      {"repaint", {repaint::kPatched.begin(), repaint::kPatched.end()}},
      {"edit", {edit::kPatched.begin(), edit::kPatched.end()}},
  };
  ASSERT_EQ(std::size(cases), kTemplates.size());
  for (const auto& c : cases) {
    const auto graph = load(c.stem);
    for (const auto& [node, input] : c.inputs) {
      EXPECT_TRUE(graph.contains(node) && graph[std::string(node)]["inputs"].contains(input))
          << c.stem << " node " << node << " input " << input;
    }
  }

  // Nodes the routes remove or build behind must be there too.
  const struct {
    std::string_view stem;
    std::vector<std::string_view> nodes;
  } present[] = {
      {"retouch", {retouch::kRemovedWithUpscale.begin(), retouch::kRemovedWithUpscale.end()}},
      {"retouch", {retouch::kDecoder, retouch::kSizeSource}},
      {"restore", {restore::kRedrawNodes.begin(), restore::kRedrawNodes.end()}},
      {"restore", {restore::kFit, restore::kBlend}},
      {"outfit", {outfit::kInstructionNodes.begin(), outfit::kInstructionNodes.end()}},
      {"outfit", {outfit::kUpscaleBehind}},
      {"head_swap", {head_swap::kUpscaleBehind}},
      {"edit", {edit::kUpscaleBehind}},
      {"text_to_image", {text_to_image::kDecoder}},
      {"z_image_turbo", {z_image_turbo::kModelLoader}},
      {"moss_image", {moss_image::kDecoder, moss_image::kModelLoader, moss_image::kStyleLora}},
  };
  for (const auto& c : present) {
    const auto graph = load(c.stem);
    for (auto node : c.nodes) EXPECT_TRUE(graph.contains(node)) << c.stem << " node " << node;
  }
  // The restore group list covers exactly the template's nodes outside the doubling chain.
  EXPECT_EQ(load("restore").size() - restore::kRedrawNodes.size(), 13u);
}

TEST(WorkflowTemplates, SaveNodesSamplersAndStageSets) {
  auto in = [](const auto& set, std::string_view id) { return std::find(set.begin(), set.end(), id) != set.end(); };
  const struct {
    std::string_view stem, save, prefix;
    std::vector<std::string_view> samplers;  // class names must be samplers
  } cases[] = {
      {"text_to_image", text_to_image::kSave, "Quorvel", {text_to_image::kSampler}},
      {"z_image_turbo", z_image_turbo::kSave, "z-image-turbo", {z_image_turbo::kSampler}},
      {"photography_original", photography_original::kSave, "Quorvel_zimage",
       {photography_original::kFirstSampler, photography_original::kSecondSampler}},
      {"moss_image", moss_image::kSave, "Quorvel_moss", {moss_image::kSampler}},
      {"flux_klein", flux_klein::kSave, "Quorvel_flux", {flux_klein::kSampler}},
      {"retouch", retouch::kSave, "Quorvel_retouch", {retouch::kSampler}},
      {"restore", restore::kSave, "Quorvel_restore", {}},
      {"outfit", outfit::kSave, "Quorvel_outfit", {outfit::kSampler}},
      {"head_swap", head_swap::kSave, "Quorvel_head_swap", {head_swap::kSampler}},
      {"outpaint", outpaint::kSave, "Quorvel_expand", {outpaint::kSampler}},
      {"remove", remove::kSave, "Quorvel_remove", {remove::kSampler}},
      {"repaint", repaint::kSave, "Quorvel_repaint", {repaint::kSampler}},
      {"edit", edit::kSave, "Quorvel_edit", {edit::kSampler}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stem));
    const auto graph = load(c.stem);
    ASSERT_TRUE(graph.contains(c.save));
    const auto& save = graph[std::string(c.save)];
    EXPECT_EQ(save["class_type"], "SaveImage");
    EXPECT_EQ(save["inputs"]["filename_prefix"], c.prefix);
    EXPECT_TRUE(in(kOutputPriority, c.save));
    for (auto sampler : c.samplers) {
      ASSERT_TRUE(graph.contains(sampler));
      const std::string cls = graph[std::string(sampler)]["class_type"];
      EXPECT_TRUE(cls == "KSampler" || cls == "KSamplerAdvanced" || cls == "SamplerCustomAdvanced") << cls;
    }
  }

  // Samplers the watcher knows without being told: those of the routes that name none.
  for (auto id : {outpaint::kSampler, remove::kSampler, edit::kSampler, repaint::kSampler,
                  text_to_image::kSampler, head_swap::kSampler}) {
    EXPECT_TRUE(in(stage_nodes::kDefaultSamplers, id)) << id;
  }
  // Stage ids named for each template exist in it.
  const struct {
    std::string_view stem;
    std::vector<std::string_view> upscaling, refining, finishing;
  } stages[] = {
      {"text_to_image", {}, {}, {"481", "479"}},
      {"photography_original", {"82", "83", "78", "76"}, {"47"}, {"137"}},
      {"restore", {"9002", "9017", "9026", "604"}, {"616", "612"}, {}},
      {"outfit", {}, {}, {"200"}},
      {"head_swap", {}, {}, {"487"}},
      {"outpaint", {}, {}, {"347", "336", "331"}},
      {"remove", {}, {}, {"272", "212", "38"}},
      {"repaint", {}, {}, {"256", "252", "370"}},
      {"edit", {}, {}, {"429", "469", "422"}},
  };
  for (const auto& s : stages) {
    const auto graph = load(s.stem);
    for (auto id : s.upscaling) EXPECT_TRUE(graph.contains(id) && in(stage_nodes::kUpscaling, id)) << s.stem << id;
    for (auto id : s.refining) EXPECT_TRUE(graph.contains(id) && in(stage_nodes::kRefining, id)) << s.stem << id;
    for (auto id : s.finishing) EXPECT_TRUE(graph.contains(id) && in(stage_nodes::kFinishing, id)) << s.stem << id;
  }
  EXPECT_EQ(load("outfit")[std::string(stage_nodes::kRecognizing)]["class_type"], "TextGenerateV2");
  EXPECT_EQ(load("photography_original")[std::string(stage_nodes::kPhotographyTiles)]["class_type"],
            "TTP_Image_Tile_Batch");
}

TEST(WorkflowTemplates, FixedTextsAreExact) {
  const std::string sigmas =
      "1.0, 0.978453, 0.954180, 0.926626, 0.895080, 0.845148, 0.704534, 0.414568, 0.150000, 0";
  const std::string z_negative =
      "泛黄，发绿，模糊，低分辨率，低质量图像，扭曲的肢体，诡异的外观，丑陋，AI感，噪点，网格感，JPEG压缩条纹，"
      "异常的肢体，水印，乱码，意义不明的字符，泛蓝，画面破碎撕裂，";
  const struct {
    std::string_view stem, node, input;
    std::string text;
  } cases[] = {
      {"text_to_image", "489", "sigmas", "1.0, 0.978453, 0.95418, 0.926626, 0.89508, 0.845148, 0.704534, 0.414568, 0"},
      {"outpaint", "345", "sigmas", sigmas},
      {"remove", "366", "sigmas", sigmas},
      {"repaint", "365", "sigmas", sigmas},
      {"edit", "467", "sigmas", sigmas},
      {"photography_original", "5", "text", z_negative},
      {"photography_original", "45", "text", z_negative},
      {"photography_original", "46", "text",
       "4K高清，专业人像摄影，肤色均匀细腻无杂色，眼睛有神，增强衣服质感纹理，增强头发质感纹理"},
      {"photography_original", "20", "预设尺寸", "WAN | 1920×1080 (16:9 超清横屏)"},
      {"photography_original", "103", "expression", "a/1024"},
      {"moss_image", "107", "text", "nsfw, worst quality, bad anatomy, watermark, jpeg artifact"},
      {"moss_image", "105", "double_layers", ""},
      {"restore", "614", "text", "高清真实摄影，画面清晰，细节丰富，材质纹理自然，边缘干净，光影和色彩自然。"},
      {"restore", "609", "text",
       "忠实修复原图中这个人的脸，保持原有长相、年龄、肤色和光线。保留原图的表情和视线，包括眼睛的开合、嘴角的弧度、"
       "嘴唇的开合和露齿程度。只细化原本可见的皮肤纹理、眼睫和发丝。"},
      {"restore", "625", "prompt", "logo. brand. trademark. text. letter. word. face"},
      {"outfit", "230", "prompt",
       "你是专业的图像换装指令编写助手。第一张图是人物原图（输出中必须写作 <image1>），第二张图是服装参考图（输出中"
       "必须写作 <image2>）。请仔细观察两张图，用一段中文直接写出精准的换装指令：\n"
       "1. 先判断第二张图实际展示的服装单品范围（上下两件套/全身装、仅上衣、或仅下装）：默认仅将 <image1> 人物身上与"
       "第二张图对应部位的原有衣物彻底去除，替换为 <image2> 中实际展示的全部服装。若第二张图同时包含上衣和下装两件服装"
       "（或连衣裙/连体装），必须明确写出将 <image1> 原有的上衣和下装一并去除，并分别具体描述换上 <image2> 的上衣与下装"
       "（写清颜色、领口、肩带或衣袖长短袖口、褶皱/系带/扣饰、图案面料、裙裤版型与开衩）；若第二张图仅展示单件上衣或单"
       "件下装，则只去除并替换该对应单品，严禁去除未展示部位的原衣物，并明确写出保留 <image1> 其余原有衣物的颜色和款式"
       "不变。\n"
       "2. 明确写出新服装自然贴合 <image1> 人物原有站姿与肢体遮挡关系，严格保持 <image1> 人物的面部五官、发型、原有头"
       "饰与配饰、双手姿势、手持物品及背景环境光线完全不变。\n"
       "只输出一段可直接用于生图的纯文本指令（必须使用 <image1> 和 <image2> 指代两张图），不要标题或解释，不超过240字。"},
      {"outfit", "223", "mask_file", ""},
      {"head_swap", "496", "prompt",
       "head_swap: start with <image1> as the base image, keeping its lighting, environment, body posture, clothing, "
       "and background completely unchanged. remove the head from <image1> completely and replace it with the head "
       "from <image2>, strictly preserving the full hairstyle, hair volume, hair color, eye shape, nose structure, and "
       "facial identity from <image2>. copy the head rotation, gaze direction, and lighting from <image1>, high "
       "quality, sharp realistic skin details, 4k."},
      {"outpaint", "353", "value", "移除图像中的灰色区域，无缝自然延展为完整图像。"},
      {"outpaint", "355", "值1", "1.0 if b==d else (2/3*(b-d))/min(c,d)+1.0"},
      {"outpaint", "355", "值2", "1.0 if a==c else (2/3*(a-c))/min(c,d)+1.0"},
      {"outpaint", "349", "值1", "min(max(1024,b),a)"},
      {"remove", "118", "prompt", "移除图像中的绿色区域"},
      {"remove", "205", "color", "#00ff00"},
  };
  for (const auto& c : cases) {
    const auto graph = load(c.stem);
    EXPECT_EQ(graph[std::string(c.node)]["inputs"][std::string(c.input)], c.text) << c.stem << " " << c.node;
  }
  // Real line breaks, not the two characters backslash and n.
  const std::string outfit = load("outfit")["230"]["inputs"]["prompt"];
  EXPECT_EQ(std::count(outfit.begin(), outfit.end(), '\n'), 3);
  EXPECT_EQ(outfit.find("\\n"), std::string::npos);
}

// Records every number token with its spelling in the file, and each object's member order.
struct LiteralRecorder : nlohmann::json_sax<ordered_json> {
  std::vector<std::pair<double, std::string>> floats;
  std::vector<std::string> keys;
  int depth = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t value, const string_t& text) override {
    floats.emplace_back(value, text);
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(size_t) override { return ++depth, true; }
  bool key(string_t& k) override {
    if (depth == 1) keys.push_back(k);
    return true;
  }
  bool end_object() override { return --depth, true; }
  bool start_array(size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

TEST(WorkflowTemplates, LiteralsAndMemberOrderSurviveTheSerializer) {
  for (const auto& t : kTemplates) {
    SCOPED_TRACE(std::string(t.stem));
    const auto text = template_text(t.stem);
    LiteralRecorder recorder;
    ASSERT_TRUE(ordered_json::sax_parse(text, &recorder));
    // A graph patched and sent on writes each decimal as the template spells it (1.0 stays 1.0).
    for (const auto& [value, spelling] : recorder.floats) EXPECT_EQ(ordered_json(value).dump(), spelling);
    const auto graph = ordered_json::parse(text);
    EXPECT_EQ(member_order(graph), recorder.keys);
    EXPECT_EQ(member_order(ordered_json::parse(graph.dump())), recorder.keys);
  }

  const auto photo = load("photography_original");
  EXPECT_EQ(photo["83"]["inputs"]["scale_by"].dump(), "2.0000000000000004");
  EXPECT_TRUE(photo["83"]["inputs"]["scale_by"].is_number_float());
  EXPECT_EQ(photo["14"]["inputs"]["cfg"].dump(), "1.0");
  EXPECT_TRUE(photo["14"]["inputs"]["noise_seed"].is_number_integer());
  EXPECT_EQ(photo["14"]["inputs"]["noise_seed"], 450097927085066);
  EXPECT_EQ(photo["47"]["inputs"]["seed"], 1039787036035635);
  EXPECT_EQ(photo["73"]["inputs"]["tile_debug"], "false");  // a text, not a boolean
  EXPECT_EQ(photo["103"]["class_type"], "MathExpression|drommel");
  EXPECT_EQ(load("restore")["612"]["inputs"]["sam_mask_hint_use_negative"], "False");
  EXPECT_EQ(load("restore")["9017"]["inputs"]["tile_debug"], "false");
  // Whole and decimal spellings of the same kind of input stay as each template writes them.
  const struct {
    std::string_view stem, node, input, spelling;
  } spellings[] = {
      {"z_image_turbo", "3", "cfg", "1"}, {"edit", "450", "cfg", "1.0"}, {"outfit", "70", "cfg", "1"},
      {"moss_image", "3", "cfg", "3"}, {"z_image_turbo", "11", "shift", "3"}, {"restore", "606", "shift", "3.0"},
      {"photography_original", "19", "shift", "5.0"}, {"remove", "217", "strength_model", "1"},
      {"photography_original", "49", "strength_model", "1.0"}, {"head_swap", "487", "strength", "1"},
      {"edit", "469", "strength", "1.0"}, {"restore", "612", "guide_size", "1024.0"},
      {"moss_image", "105", "start_percent", "0"}, {"restore", "627", "incremental_expandrate", "0.0"},
      {"z_image_turbo", "3", "denoise", "1"}, {"photography_original", "47", "denoise", "1.0"},
  };
  for (const auto& c : spellings) {
    EXPECT_EQ(load(c.stem)[std::string(c.node)]["inputs"][std::string(c.input)].dump(), c.spelling)
        << c.stem << " " << c.node << " " << c.input;
  }
  // The qwen edit encoder and the vision-language writer spell their image inputs differently.
  EXPECT_TRUE(load("edit")["430"]["inputs"].contains("images.image_1"));
  EXPECT_TRUE(load("outfit")["116"]["inputs"].contains("images.image_2"));
  EXPECT_TRUE(load("outfit")["230"]["inputs"].contains("images.image1"));
  EXPECT_TRUE(load("outfit")["230"]["inputs"].contains("images.image2"));
}

// The model files each template names, in member order. The model inventory lists its items
// in the order it first meets them, reading the templates by file name.
std::vector<std::string> model_files(const ordered_json& graph) {
  static const std::set<std::string> loader_inputs{"unet_name", "clip_name", "vae_name", "lora_name"};
  static const std::set<std::string> model_name_classes{
      "UltralyticsDetectorProvider", "UpscaleModelLoader", "SAM2ModelLoader (segment anything2)",
      "GroundingDinoModelLoader (segment anything2)"};
  std::vector<std::string> files;
  for (const auto& [id, node] : graph.items()) {
    const std::string cls = node["class_type"];
    for (const auto& [name, value] : node["inputs"].items()) {
      const bool names_model = loader_inputs.count(name) || (name == "model_name" && model_name_classes.count(cls)) ||
                               (name == "model" && (cls == "SeedVR2LoadDiTModel" || cls == "SeedVR2LoadVAEModel"));
      if (names_model && value.is_string() && std::find(files.begin(), files.end(), value) == files.end()) {
        files.push_back(value);
      }
    }
  }
  return files;
}

TEST(WorkflowTemplates, ModelFilesAndTheirFirstOrder) {
  const std::string qwen_clip = "qwen_image\\qwen3vl_8b_int8_convrot.safetensors";
  const std::string qwen_vae = "qwen_image\\qwen_image_2.1_vae_bf16.safetensors";
  const std::string qwen_unet = "qwen_image\\qwen_image_2.1_turbo_int8_convrot.safetensors";
  const std::string klein = "flux\\flux-2-klein-9b-nvfp4.safetensors";
  const std::string klein_clip = "flux\\qwen_3_8b_fp8mixed.safetensors";
  const std::string flux_vae = "flux\\flux2-vae.safetensors";
  const std::string consist = "flux\\f2k_9B_lcs_consist_20260415.safetensors";
  const std::string z_unet = "z_image\\z_image_turbo_int8_convrot.safetensors";
  const std::string z_clip = "z_image\\qwen_3_4b_fp8_mixed.safetensors";
  const std::string z_vae = "z_image\\ae.safetensors";
  const std::string z_base = "z_image\\Plix_Zimage_Base_极致真实.safetensors";
  const std::string z_fdpo = "z_image\\zit_fdpo_v1.safetensors";
  const std::string z_fantasy = "z_image\\Plix_Zimage_真实幻想_Turbo.safetensors";
  const std::string dit = "seedvr2_ema_7b-Q4_K_M.gguf";
  const std::string seed_vae = "ema_vae_fp16.safetensors";
  const std::string face = "bbox/face_yolov8m.pt";
  const std::string dv_consist = "qwen_image\\qwen21-consistency-dv-v1.safetensors";
  const struct {
    std::string_view stem;
    std::vector<std::string> files;  // as a set: which files, whatever the order
  } cases[] = {
      {"text_to_image", {qwen_unet, qwen_clip, qwen_vae}},
      {"z_image_turbo", {z_unet, z_vae, z_clip}},
      {"photography_original",
       {z_unet, seed_vae, z_base, z_fdpo, z_clip, z_fantasy, "flux\\real_details.safetensors", dit, z_vae, consist,
        klein, klein_clip, flux_vae}},
      {"moss_image",
       {"moss\\moss_image_sft_int8_convrot.safetensors", "moss\\qwen3.5_9b_w4a8_gptq.safetensors", flux_vae,
        "moss\\PLIX-MOSS-SFT-观澜.safetensors"}},
      {"flux_klein", {klein, klein_clip, flux_vae}},
      {"retouch", {klein, klein_clip, flux_vae, consist}},
      {"restore",
       {z_unet, z_clip, z_vae, face, "z_image\\ecommerce_product_scene_rich_detail.safetensors",
        "sam2_1_hiera_large.pt", "GroundingDINO_SwinT_OGC (694MB)", z_base, z_fdpo, dit, seed_vae}},
      {"outfit", {qwen_clip, qwen_vae, qwen_unet, "qwen_image\\qwen-image-2.1-consistency-2000.safetensors"}},
      {"head_swap", {face, qwen_clip, qwen_vae, qwen_unet, "qwen_image\\bfs_head_v1.1_qwen_2.1.safetensors"}},
      {"outpaint", {qwen_clip, qwen_vae, "qwen_image\\qwen21-outpaint-dv-3750.safetensors", qwen_unet}},
      {"remove", {qwen_unet, qwen_clip, qwen_vae, "qwen_image\\qwen21-remove-dv.safetensors"}},
      {"repaint", {qwen_vae, qwen_clip, qwen_unet, dv_consist}},
      {"edit", {qwen_clip, qwen_vae, qwen_unet, dv_consist}},
  };
  for (const auto& c : cases) {
    auto found = model_files(load(c.stem));
    auto expected = c.files;
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << c.stem;
  }

  // First meetings across the templates read in file-name order: the inventory's item order.
  std::vector<std::string> order;
  for (const auto& t : kTemplates) {
    for (auto& file : model_files(load(t.stem))) {
      if (std::find(order.begin(), order.end(), file) == order.end()) order.push_back(file);
    }
  }
  const std::vector<std::string> expected_order{
      qwen_clip, qwen_vae, qwen_unet, dv_consist, klein, klein_clip, flux_vae, face,
      "qwen_image\\bfs_head_v1.1_qwen_2.1.safetensors", "moss\\moss_image_sft_int8_convrot.safetensors",
      "moss\\qwen3.5_9b_w4a8_gptq.safetensors", "moss\\PLIX-MOSS-SFT-观澜.safetensors",
      "qwen_image\\qwen-image-2.1-consistency-2000.safetensors", "qwen_image\\qwen21-outpaint-dv-3750.safetensors",
      z_unet, seed_vae, z_base, z_fdpo, z_clip, z_fantasy, "flux\\real_details.safetensors", dit, z_vae, consist,
      "qwen_image\\qwen21-remove-dv.safetensors", "z_image\\ecommerce_product_scene_rich_detail.safetensors",
      "sam2_1_hiera_large.pt", "GroundingDINO_SwinT_OGC (694MB)"};
  EXPECT_EQ(order, expected_order);

  const auto photo_order = member_order(load("photography_original"));
  EXPECT_EQ(std::vector<std::string>(photo_order.begin(), photo_order.begin() + 10),
            (std::vector<std::string>{"1", "73", "25", "21", "2", "39", "50", "82", "3", "49"}));
  auto edit_order = member_order(load("edit"));
  edit_order.erase(std::remove_if(edit_order.begin(), edit_order.end(),
                                  [](const std::string& id) { return id < "452" || id > "460"; }),
                   edit_order.end());
  EXPECT_EQ(edit_order, (std::vector<std::string>{"452", "453", "454", "456", "460", "459"}));
}

}  // namespace
}  // namespace quorvel::backend::nodes
