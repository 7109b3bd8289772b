// The retouch family through its handler body, without HTTP: each check's message in order,
// at and one past its limits, and jobs against the stand-in engine (what it received, the
// record and the saved size).
#include "backend/pipelines/retouch_route.h"

#include <gtest/gtest.h>

#include "received_body.h"
#include "tool_fixtures.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using testing::data_url;
using testing::error_of;
using testing::flat_png;

ToolReply call(const ServiceContext& service, RetouchKind kind, const json& request,
               const fs::path& output = "/nonexistent") {
  return submit_retouch(kind, request, service, output);
}

using RetouchChecks = testing::WithoutEngine;

TEST_F(RetouchChecks, MessagesInOrderAtAndPastTheLimits) {
  const std::string small = data_url(flat_png(64, 48));
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "修";
  const struct {
    RetouchKind kind;
    json request;
    const char* message;
  } cases[] = {
      {RetouchKind::Retouch, {{"image", "x"}}, "请输入 1–1000 字的精修要求"},
      {RetouchKind::Retouch, {{"prompt", " \n"}, {"image", "x"}}, "请输入 1–1000 字的精修要求"},
      {RetouchKind::Retouch, {{"prompt", thousand + "修"}, {"image", "x"}}, "请输入 1–1000 字的精修要求"},
      {RetouchKind::Retouch, {{"prompt", thousand}, {"image", "x"}}, "请选择原图"},
      {RetouchKind::Restore, {{"restore_strength", 1.5}, {"image", "x"}}, "修复强度须在 0 到 1 之间"},
      {RetouchKind::Restore, {{"face_strength", -1}}, "人脸重绘幅度须在 0 到 1 之间"},
      {RetouchKind::Restore, json::object(), "请选择原图"},
      {RetouchKind::Upscale, {{"image", "data:image/png;base64,iVBO*w=="}}, "图片数据无效"},
      {RetouchKind::Upscale, {{"image", "data:image/png;base64,aGVsbG8"}}, "图片数据无效"},
      {RetouchKind::Upscale, {{"image", small}, {"max_source_edge", 255}}, "原图缩小尺寸须为 256–4096 之间的整数"},
      {RetouchKind::Upscale, {{"image", small}, {"max_source_edge", 4097}}, "原图缩小尺寸须为 256–4096 之间的整数"},
      {RetouchKind::Upscale, {{"image", small}, {"max_source_edge", true}}, "原图缩小尺寸须为 256–4096 之间的整数"},
      {RetouchKind::Upscale, {{"image", small}, {"max_source_edge", 512.5}}, "原图缩小尺寸须为 256–4096 之间的整数"},
      {RetouchKind::Upscale, {{"image", data_url("GIF89a....")}}, "请选择不超过 2000 万像素的 JPG、PNG 或 WEBP 图片"},
      {RetouchKind::Upscale, {{"image", data_url("not a picture")}}, "图片已损坏或格式不支持，请重新选择"},
      {RetouchKind::Upscale, {{"image", small}, {"upscale_scale", 3}}, "细节放大倍数只能选择 2 倍或 4 倍"},
      {RetouchKind::Upscale, {{"image", small}, {"upscale_scale", true}}, "细节放大倍数只能选择 2 倍或 4 倍"},
      {RetouchKind::Upscale, {{"image", small}, {"upscale_scale", 2.0}}, "细节放大倍数只能选择 2 倍或 4 倍"},
      {RetouchKind::Upscale, {{"image", small}, {"upscale_mode", "esrgan"}}, "放大模式无效"},
      {RetouchKind::Upscale, {{"image", small}, {"upscale_mode", 2}}, "放大模式无效"},
      {RetouchKind::Retouch, {{"prompt", "亮一点"}, {"image", small}, {"upscale", "yes"}}, "细节放大选项无效"},
      {RetouchKind::Retouch, {{"prompt", "亮一点"}, {"image", small}, {"upscale_scale", 8}}, "细节放大倍数只能选择 2 倍或 4 倍"},
      // The pixels after everything else: none of the checks above decodes one.
      {RetouchKind::Upscale, {{"image", data_url(testing::scrambled_png(64, 48))}, {"upscale_mode", "esrgan"}}, "放大模式无效"},
      {RetouchKind::Upscale, {{"image", data_url(testing::scrambled_png(3000, 2000))}, {"max_source_edge", 1024}, {"upscale_scale", 3}},
       "细节放大倍数只能选择 2 倍或 4 倍"},
      {RetouchKind::Upscale, {{"image", data_url(testing::scrambled_png(64, 48))}}, "图片已损坏或格式不支持，请重新选择"},
      {RetouchKind::Upscale, {{"image", data_url(testing::scrambled_png(3000, 2000))}, {"max_source_edge", 1024}},
       "图片已损坏或格式不支持，请重新选择"},
  };
  for (const auto& c : cases) {
    for (const json& request : {c.request, testing::as_received(c.request, kRetouchDataUrls)}) {
      const ToolReply reply = call(service, c.kind, request);
      EXPECT_EQ(reply.status, 400) << c.request.dump().substr(0, 200);
      EXPECT_EQ(error_of(reply), c.message) << c.request.dump().substr(0, 200);
    }
  }
  EXPECT_EQ(error_of(call(service, RetouchKind::Upscale, json::array())), "请求内容无效");
}

TEST_F(RetouchChecks, ByteAndPixelCaps) {
  // 18 MiB decoded passes the byte cap (then fails as an image); one byte more does not.
  const std::string at_cap(kImageByteLimit, 'x');
  EXPECT_EQ(error_of(call(service, RetouchKind::Upscale, {{"image", data_url(at_cap)}})), "图片已损坏或格式不支持，请重新选择");
  EXPECT_EQ(error_of(call(service, RetouchKind::Upscale, {{"image", data_url(at_cap + "x")}})), "图片不能超过 18 MB");

  // 5000 x 4001 is above 20 MP; shrunk first it passes the pixel cap and reaches the output cap.
  const std::string large = data_url(flat_png(5000, 4001));
  EXPECT_EQ(error_of(call(service, RetouchKind::Upscale, {{"image", large}})), "请选择不超过 2000 万像素的 JPG、PNG 或 WEBP 图片");
  EXPECT_EQ(error_of(call(service, RetouchKind::Upscale, {{"image", large}, {"max_source_edge", 4096}, {"upscale_scale", 4}})),
            "放大后的图片过大，请选择较低的放大倍数或缩小原图后重试");

  // 5000 x 4000: 2x is exactly 80,000,000 (allowed, so the engine is next); 4x is refused.
  const std::string edge = data_url(flat_png(5000, 4000));
  EXPECT_EQ(error_of(call(service, RetouchKind::Upscale, {{"image", edge}, {"upscale_scale", 4}})),
            "放大后的图片过大，请选择较低的放大倍数或缩小原图后重试");
  const ToolReply at_limit = call(service, RetouchKind::Upscale, {{"image", edge}, {"upscale_scale", 2}});
  EXPECT_EQ(at_limit.status, 502);
  EXPECT_EQ(error_of(at_limit), "无法提交细节放大任务");
  EXPECT_EQ(error_of(call(service, RetouchKind::Retouch, {{"prompt", "亮"}, {"image", edge}, {"upscale", true}})),
            "放大后的图片过大，请调低倍数或缩小原图");
  // Without the upscale the retouch has no output cap.
  EXPECT_EQ(call(service, RetouchKind::Retouch, {{"prompt", "亮"}, {"image", edge}, {"upscale", false}}).status, 502);

  // Above 60 MP even the shrink refuses.
  EXPECT_EQ(error_of(call(service, RetouchKind::Upscale, {{"image", data_url(flat_png(8000, 7501))}, {"max_source_edge", 1024}})),
            "原图尺寸过大，请先缩小后再试");
}

TEST_F(RetouchChecks, ATruncatedSourceFailsInTheShrinkToo) {
  ensure_image_library();
  std::string jpeg = testing::encode(
      vips::VImage::gaussnoise(3000, 2000).cast(VIPS_FORMAT_UCHAR).bandjoin({1, 1}), ".jpg");
  jpeg.resize(jpeg.size() / 2);
  for (const json& extra : {json{{"max_source_edge", 1024}}, json::object()}) {
    json request = {{"image", data_url(jpeg, "image/jpeg")}};
    request.update(extra);
    EXPECT_EQ(error_of(call(service, RetouchKind::Upscale, request)), "图片已损坏或格式不支持，请重新选择") << extra.dump();
  }
}

using StandinRetouch = testing::StandinTools;

TEST_F(StandinRetouch, RetouchWithUpscaleSavesTheScaledSizeAndItsRecord) {
  const std::string png = flat_png(1000, 800);
  const ToolReply reply = call(service, RetouchKind::Retouch,
                               {{"prompt", "  去掉杂物 "}, {"image", data_url(png)}, {"upscale", true}, {"upscale_scale", 2}},
                               output);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["tool_settings"].dump(),
            R"({"prompt":"去掉杂物","upscale":true,"upscale_scale":2,"output_size":[2000,1600]})");
  const std::string id = reply.body["prompt_id"];
  const auto status = jobs::testing::final_status(service, id);
  ASSERT_EQ(status["status"], "success") << status.dump();
  const json graph = engine_graph(id);
  EXPECT_EQ(graph["13"]["inputs"]["text"], "去掉杂物");
  const std::string uploaded = graph["14"]["inputs"]["image"];
  EXPECT_EQ(reply.body["source_url"], "/api/source?filename=" + uploaded);
  EXPECT_EQ(test::read_file(dir.path() / "input" / uploaded), png);
  const std::string file = status["images"][0]["filename"];
  const vips::VImage saved = vips::VImage::new_from_file((output / file).c_str());
  EXPECT_EQ(saved.width(), 2000);
  EXPECT_EQ(saved.height(), 1600);
  EXPECT_EQ(file.rfind("Quorvel_retouch_", 0), 0u);
}

TEST_F(StandinRetouch, RestoreAndUpscaleVariants) {
  const std::string image = data_url(flat_png(300, 200));
  ToolReply reply = call(service, RetouchKind::Restore, {{"image", image}, {"restore_strength", 0}}, output);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["tool_settings"]["restore_strength"], 0.0);
  json graph = engine_graph(reply.body["prompt_id"]);
  EXPECT_FALSE(graph.contains("605"));
  EXPECT_EQ(graph["613"]["inputs"]["images"], json::array({"604", 0}));

  reply = call(service, RetouchKind::Restore, {{"image", image}, {"image_strength", 0.525}}, output);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["tool_settings"]["restore_strength"], 1.0);
  const std::string seed = reply.body["tool_settings"]["seed"];
  graph = engine_graph(reply.body["prompt_id"]);
  EXPECT_EQ(std::to_string(graph["616"]["inputs"]["seed"].get<std::uint64_t>()), seed);

  reply = call(service, RetouchKind::Upscale, {{"image", image}, {"upscale_mode", "vosr2"}, {"upscale_scale", 4}}, output);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["tool_settings"].dump(), R"({"upscale_scale":4,"upscale_mode":"seedvr2"})");
  const std::string id = reply.body["prompt_id"];
  const auto status = jobs::testing::final_status(service, id);
  ASSERT_EQ(status["status"], "success");
  const vips::VImage saved = vips::VImage::new_from_file((output / status["images"][0]["filename"].get<std::string>()).c_str());
  EXPECT_EQ(saved.width(), 1200);
  EXPECT_EQ(saved.height(), 800);
}

TEST_F(StandinRetouch, MaxSourceEdgeUploadsTheShrunkJpeg) {
  ensure_image_library();
  const std::string jpeg = testing::encode(vips::VImage::black(4000, 3000, vips::VImage::option()->set("bands", 3)) + 120, ".jpg");
  const ToolReply reply = call(service, RetouchKind::Upscale,
                               {{"image", data_url(jpeg, "image/jpeg")}, {"max_source_edge", 1024}, {"upscale_mode", "realism"}},
                               output);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const json graph = engine_graph(reply.body["prompt_id"]);
  const std::string uploaded = graph["14"]["inputs"]["image"];
  EXPECT_EQ(uploaded.substr(uploaded.size() - 4), ".jpg");
  const std::string bytes = test::read_file(dir.path() / "input" / uploaded);
  const vips::VImage sent = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  EXPECT_EQ(sent.width(), 1024);
  EXPECT_EQ(sent.height(), 768);
  EXPECT_EQ(graph["21"]["class_type"], "RandomNoise");
}

TEST_F(StandinRetouch, NodeErrorsDropTheJob) {
  script(json::parse(R"({"accept_node_errors": {"9020": {"class_type": "SeedVR2VideoUpscaler",
      "errors": [{"type": "value_not_in_list", "message": "m", "details": "/secret/path"}]}}})"));
  const ToolReply reply = call(service, RetouchKind::Upscale, {{"image", data_url(flat_png(64, 64))}, {"upscale_mode", "seedvr2"}}, output);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(error_of(reply), "细节放大工作流校验失败");
  EXPECT_EQ(reply.body["details"][0]["node"], "9020");
  EXPECT_EQ(reply.body.dump().find("secret"), std::string::npos);
  EXPECT_EQ(registry().job_count(), 0u);
}

TEST_F(StandinRetouch, TheCharacterStudioUpscalesALibraryImage) {
  const std::string png = flat_png(200, 100);
  fs::create_directories(output);
  test::write_file(output / "Quorvel_character_board_00001_.png", png);
  const ToolReply reply = call(service, RetouchKind::Upscale,
                               {{"source_page", "character"}, {"output_reference", "Quorvel_character_board_00001_.png"},
                                {"upscale_mode", "seedvr2"}},
                               output);
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["tool_settings"].dump(), R"({"upscale_scale":2,"upscale_mode":"seedvr2","source_page":"character"})");
  const json graph = engine_graph(reply.body["prompt_id"]);
  EXPECT_EQ(test::read_file(dir.path() / "input" / graph["14"]["inputs"]["image"].get<std::string>()), png);

  // Only library names directly in the output folder, and no links.
  fs::create_symlink(output / "Quorvel_character_board_00001_.png", output / "Quorvel_link_00001_.png");
  for (const char* name : {"../secret.png", "Quorvel_link_00001_.png", "notes.txt"}) {
    const ToolReply refused = call(service, RetouchKind::Upscale, {{"source_page", "character"}, {"output_reference", name}}, output);
    EXPECT_EQ(refused.status, 400) << name;
    EXPECT_FALSE(error_of(refused).empty()) << name;
  }
  // A missing reference with no fallback.
  EXPECT_EQ(error_of(call(service, RetouchKind::Upscale, {{"source_page", "character"}, {"output_reference", "Quorvel_gone_00001_.png"}},
                          output)),
            "无法读取参考图或图片超过 18 MB，请重新选择图片");
}

}  // namespace
}  // namespace quorvel::backend::pipelines
