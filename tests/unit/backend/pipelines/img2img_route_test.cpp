// Image-to-image through its handler body: each check's message in order, at and one past the
// limits, and a job against the stand-in engine with three references, a batch and the upscale.
#include "backend/pipelines/img2img_route.h"

#include <gtest/gtest.h>

#include "graph_lint.h"
#include "received_body.h"
#include "tool_fixtures.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using testing::data_url;
using testing::error_of;
using testing::flat_png;

using Img2ImgChecks = testing::WithoutEngine;

// Each case's request fails at one check, so the table's order is the handler's check order; the
// first group pins the prompt limit, and thousand alone passes it because case four fails at a
// later check.
TEST_F(Img2ImgChecks, MessagesInOrderAtAndPastTheLimits) {
  // A 64 x 48 PNG as a data URL, so the base body passes every image check and a case fails only
  // on what it changes.
  const std::string small = data_url(flat_png(64, 48));
  // The base holds only a prompt and the person reference; every case below builds on it or
  // replaces it outright.
  const json base = {{"extra_prompt", "换成夜景"}, {"person", small}};
  // with copies the base and merges the extra fields, and json::update overwrites keys already
  // present, so a case can replace the prompt or the person.
  const auto with = [&](json extra) {
    json body = base;
    body.update(extra);
    return body;
  };
  // thousand is 1000 copies of one CJK character, 3000 bytes in UTF-8, so the limit is counted in
  // characters; one more character makes the 1001 that the third case expects refused.
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "夜";
  // Each case pairs a request with the exact error text the handler must return for it.
  const struct {
    json request;
    const char* message;
  } cases[] = {
      {{{"person", small}}, "请输入 1–1000 字的画面描述"},
      {with({{"extra_prompt", " \t"}}), "请输入 1–1000 字的画面描述"},
      {with({{"extra_prompt", thousand + "夜"}}), "请输入 1–1000 字的画面描述"},
      {with({{"extra_prompt", thousand}, {"clothing", small}}), "最多上传 3 张参考图片"},
      {with({{"clothing", ""}, {"upscale", "y"}}), "细节放大选项无效"},
      {with({{"upscale_scale", 8}}), "细节放大倍数只能选择 2 倍或 4 倍"},
      {with({{"size_mode", "任意"}}), "图像比例或大小选项无效"},
      {with({{"megapixels", 16.5}}), "图像大小超出允许范围"},
      {with({{"width", 1000.5}}), "像素尺寸请输入整数"},
      {with({{"min_edge", 2000}}), "最小长边不能大于最大长边"},
      {{{"extra_prompt", "a"}}, "请选择人物参考图片"},
      {with({{"person", ""}}), "请选择人物参考图片"},
      {with({{"person", "data:text/plain;base64,aGk="}}), "参考图片必须使用上传图片格式"},
      {with({{"person", "image/png;base64,aGk="}}), "参考图片必须使用上传图片格式"},
      // Long media types, looked at in one pass: the text before the comma is at most 1024 bytes.
      {with({{"person", "data:image/" + std::string(60'000, 'a') + ",AAAA"}}), "参考图片必须使用上传图片格式"},
      {with({{"person", "data:image/" + std::string(1 << 20, 'a') + ";base64,AAAA"}}), "参考图片必须使用上传图片格式"},
      {with({{"hair", "data:image/" + std::string(1 << 20, 'a')}}), "参考图片必须使用上传图片格式"},
      {with({{"pose", "data:image/" + std::string(kDataUrlPrefixBytes - 17, 'a') + ";base64,aGk="}}),
       "参考图片必须使用上传图片格式"},
      {with({{"pose", "data:image/" + std::string(kDataUrlPrefixBytes - 18, 'a') + ";base64,aGk="}}), "无法读取参考图片"},
      {with({{"person", "data:image/png;base64,aGk*"}}), "参考图片数据无效"},
      {with({{"pose", data_url(std::string(kImageByteLimit + 1, 'x'))}}), "每张图片不能超过 18 MB"},
      {with({{"hair", data_url(std::string(kImageByteLimit, 'x'))}}), "无法读取参考图片"},
      {with({{"pose", data_url("GIF89a....")}}), "请选择不超过 2000 万像素的 JPG、PNG 或 WEBP 图片"},
      {with({{"person", data_url(flat_png(5000, 4001))}}), "请选择不超过 2000 万像素的 JPG、PNG 或 WEBP 图片"},
      {with({{"aspect_ratio", "21:9"}, {"megapixels", 16}}),
       "当前比例下的生成尺寸超过 4096 像素，请减小图像大小；更大图片可使用细节放大"},
      {with({{"enhance", "no"}}), "增强画面选项无效"},
      {with({{"batch", 0}}), "生成数量必须是 1–4 的整数"},
      {with({{"batch", 5}}), "生成数量必须是 1–4 的整数"},
      {with({{"batch", true}}), "生成数量必须是 1–4 的整数"},
      {with({{"batch", 2.5}}), "生成数量必须是 1–4 的整数"},
      {with({{"reference_roles", {{"hair", "sketch"}}}}), "参考素材类型无效"},
      {with({{"upscale", true}, {"megapixels", 4.01}}), "开启细节放大时，请将目标像素设置为 4 MP 或以下"},
      {with({{"upscale", true}, {"aspect_ratio", "自定义宽高"}, {"width", 2080}, {"height", 2048}}),
       "开启细节放大时，请将目标像素设置为 4 MP 或以下"},
      {with({{"upscale", true}, {"aspect_ratio", "1:1"}, {"size_mode", "固定长边"}, {"size_pixels", 2080}}),
       "开启细节放大时，请将目标像素设置为 4 MP 或以下"},
      // The pixels after everything else: none of the checks above decodes one.
      {with({{"person", data_url(testing::scrambled_png(64, 48))}, {"batch", 0}}), "生成数量必须是 1–4 的整数"},
      {with({{"hair", data_url(testing::scrambled_png(64, 48))}, {"reference_roles", {{"hair", "sketch"}}}}),
       "参考素材类型无效"},
      {with({{"hair", data_url(testing::scrambled_png(64, 48))}}), "无法读取参考图片"},
      // Checks passed: without an engine the route's own failure follows.
      {with({{"upscale", true}, {"megapixels", 4}, {"hair", ""}, {"pose", nullptr}}), "图生图任务提交失败"},
      {with({{"upscale", true}, {"aspect_ratio", "自定义宽高"}, {"width", 2048}, {"height", 2048}}), "图生图任务提交失败"},
      {with({{"upscale", true}, {"aspect_ratio", "1:1"}, {"size_mode", "固定长边"}, {"size_pixels", 2048}}),
       "图生图任务提交失败"},
      {with({{"batch", 4}, {"seed", 5}}), "图生图任务提交失败"},
  };
  // Every case is run twice, and each form must give the same message and status.
  for (const auto& c : cases) {
    // The second form comes from as_received with the image data-URL fields, so the check order
    // must hold for the received form as well.
    for (const json& request : {c.request, testing::as_received(c.request, kImg2ImgDataUrls)}) {
      // The fixture has no engine, so a body that passes every check ends in the route's submit
      // failure.
      const ToolReply reply = submit_img2img(request, service, "/nonexistent");
      // The trace keeps 160 characters of the dump because some bodies carry strings of 1 << 20 =
      // 1,048,576 bytes.
      EXPECT_EQ(error_of(reply), c.message) << c.request.dump().substr(0, 160);
      // Only the submit failure maps to 502; every validation message must come with 400.
      EXPECT_EQ(reply.status, std::string(c.message) == "图生图任务提交失败" ? 502 : 400);
    }
  }
}

using StandinImg2Img = testing::StandinTools;

TEST_F(StandinImg2Img, ThreeReferencesABatchAndTheUpscale) {
  // Three PNGs of different sizes, so each uploaded file can be matched back to the bytes it came
  // from.
  const std::string person = flat_png(300, 400), hair = flat_png(100, 100), pose = flat_png(120, 90);
  // The prompt has spaces at both ends, and reference_roles names only the pose.
  const ToolReply reply = submit_img2img({{"extra_prompt", " 图片1摆出图片3的姿势，发型参考图片2 "},
                                          {"person", data_url(person)},
                                          {"hair", data_url(hair)},
                                          {"pose", data_url(pose)},
                                          {"reference_roles", {{"pose", "skeleton"}}},
                                          {"aspect_ratio", "1:1"},
                                          {"megapixels", 0.25},
                                          {"batch", 2},
                                          {"enhance", true},
                                          {"upscale", true},
                                          {"upscale_scale", 2},
                                          {"source_page", "character"}},
                                         service, output);
  // ASSERT, because every later line reads fields of a successful reply; the body is dumped on
  // failure.
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const auto& s = reply.body["tool_settings"];
  // The key order of tool_settings is pinned, so adding or moving a settings field means updating
  // this list.
  std::vector<std::string> keys;
  for (const auto& [key, value] : s.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"body_swap_version", "extra_prompt", "seed", "seed_random", "upscale",
                                            "upscale_scale", "aspect_ratio", "size_mode", "megapixels", "size_pixels",
                                            "min_edge", "max_edge", "width", "height", "enhance", "batch",
                                            "reference_roles", "reference_sources", "source_page"}));
  // The surrounding spaces are trimmed before the prompt is recorded.
  EXPECT_EQ(s["extra_prompt"], "图片1摆出图片3的姿势，发型参考图片2");
  // hair was sent without a role and is recorded as general; pose keeps the skeleton role it was
  // given.
  EXPECT_EQ(s["reference_roles"].dump(), R"({"hair":"general","pose":"skeleton"})");
  // The request sent no width.
  EXPECT_EQ(s["width"], 1024);  // the field as sent (default), not the generated size

  const json graph = engine_graph(reply.body["prompt_id"]);
  EXPECT_EQ(testing::graph_problems(graph), std::vector<std::string>{});
  // In node 13's text each 图片N becomes 参考图N, and the note for the pose role follows after a blank
  // line, labelled as the third reference.
  EXPECT_EQ(graph["13"]["inputs"]["text"], "参考图1摆出参考图3的姿势，发型参考参考图2\n\n参考图3：" +
                                               std::string(*reference_role_note("skeleton")));
  // Nodes 100, 105 and 110 load the person, hair and pose uploads; their file names link the graph
  // to the record.
  const std::string person_name = graph["100"]["inputs"]["image"], hair_name = graph["105"]["inputs"]["image"],
                    pose_name = graph["110"]["inputs"]["image"];
  // reference_sources lists only the slots that were sent, in person, hair, pose order; clothing
  // was not sent.
  EXPECT_EQ(s["reference_sources"].dump(),
            nlohmann::ordered_json({{"person", person_name}, {"hair", hair_name}, {"pose", pose_name}}).dump());
  // The stored pose file holds exactly the bytes that were sent.
  EXPECT_EQ(test::read_file(dir.path() / "input" / pose_name), pose);
  // The reply carries a URL for each uploaded reference, and null for the slot that was left
  // empty.
  EXPECT_EQ(reply.body["hair_url"], source_url(hair_name));
  EXPECT_EQ(reply.body["pose_url"], source_url(pose_name));
  EXPECT_TRUE(reply.body["clothing_url"].is_null());
  // 1:1 at 0.25 MP gives 512 x 512, since 512² = 262,144.
  EXPECT_EQ(graph["20"]["inputs"]["width"], 512);
  // With the upscale on, the save node 9 reads from 9003, and 9020 takes its image from node 401,
  // so the upscale chain sits between the generated image and the save.
  EXPECT_EQ(graph["24"]["inputs"]["model"], json::array({"80", 0}));
  EXPECT_EQ(graph["9020"]["inputs"]["image"], json::array({"401", 0}));
  EXPECT_EQ(graph["9"]["inputs"]["images"], json::array({"9003", 0}));
  EXPECT_EQ(graph["9"]["inputs"]["filename_prefix"], "Quorvel_img2img");
  // noise_seed is an unsigned 64-bit number while the record keeps the seed as its decimal string,
  // so the two are compared as text.
  EXPECT_EQ(std::to_string(graph["21"]["inputs"]["noise_seed"].get<std::uint64_t>()), s["seed"]);
  const auto status = jobs::testing::final_status(service, reply.body["prompt_id"]);
  ASSERT_EQ(status["status"], "success") << status.dump();
  EXPECT_EQ(status["images"].size(), 2u);
}

// No person data URL: output_reference names a file in the output folder, and the route uses it as
// the person.
TEST_F(StandinImg2Img, TheCharacterStudioNamesALibraryImageAsThePerson) {
  const std::string png = flat_png(240, 320);
  // The library file must exist under the name the request gives, before the submit.
  fs::create_directories(output);
  test::write_file(output / "Quorvel_flux_00003_.png", png);
  // 原始比例 takes the source's shape: 240 x 320 is 3:4.
  const ToolReply reply = submit_img2img({{"extra_prompt", "半身像"},
                                          {"source_page", "character"},
                                          {"output_reference", "Quorvel_flux_00003_.png"},
                                          {"aspect_ratio", "原始比例"},
                                          {"megapixels", 0.3}},
                                         service, output);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["tool_settings"]["source_page"], "character");
  // The person slot records the name of the copy placed in the engine's input folder.
  const std::string person = reply.body["tool_settings"]["reference_sources"]["person"];
  // The copy in the input folder holds the library file's bytes unchanged.
  EXPECT_EQ(test::read_file(dir.path() / "input" / person), png);
  const json graph = engine_graph(reply.body["prompt_id"]);
  // The person loader, node 100, reads that copy.
  EXPECT_EQ(graph["100"]["inputs"]["image"], person);
  EXPECT_EQ(graph["20"]["inputs"]["width"], 480);  // 3:4 at 0.3 MP: 480 x 640
  EXPECT_EQ(graph["20"]["inputs"]["height"], 640);
}

}  // namespace
}  // namespace quorvel::backend::pipelines
