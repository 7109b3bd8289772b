// POST /api/remove, /api/edit and /api/repaint before upload: each mode's messages in the
// route's order, the limits at and one past their values, the empty repaint, and the graph
// and settings record each mode submits.
#include "backend/pipelines/mask_request.h"

#include "backend/pipelines/request_values.h"
#include "backend/workflows/template_nodes.h"
#include "edit_fixtures.h"
#include "graph_lint.h"
#include "received_body.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;
using testing::data_url;
using testing::encode;
using testing::flat;
using testing::marked;
using testing::message_of;
using testing::repeat;

// The request image is 64 x 48, not square, so a mask drawn at the swapped 48 x 64 size can be
// told apart (see the orientation test).
constexpr int kRequestW = 64, kRequestH = 48;
// Expected where parsing must throw nothing; it has to equal what message_of gives when no
// exception is thrown.
const std::string kOk = "(no error)";

// A function-local static, so the flat PNG is encoded once and shared by every case.
const std::string& image_png() {
  static const std::string png = encode(flat(kRequestW, kRequestH, {90, 120, 200}), ".png");
  return png;
}
// An opaque RGB mask with a white mark on black, the form that is uploaded as sent.
const std::string& mask_png() {
  static const std::string png = encode(marked(kRequestW, kRequestH, {0, 0, 0}, {255, 255, 255}), ".png");
  return png;
}

// A complete, valid body with image, mask and prompt; extra replaces or adds fields.
json mask_body(json extra = json::object()) {
  json b = {{"image", data_url(image_png())}, {"mask", data_url(mask_png())}, {"prompt", "换成红色"}};
  b.update(extra);
  return b;
}

// The message of a body, the same whether its images were decoded while it was read or after.
std::string message(MaskedEdit mode, const json& b) {
  // The message from parsing the body as given.
  const std::string plain = message_of([&] { parse_masked_edit_request(mode, b); });
  // Only an object body is converted by as_received; the received form must give the same message
  // as the plain one.
  if (b.is_object()) {
    EXPECT_EQ(message_of([&] { parse_masked_edit_request(mode, testing::as_received(b, kMaskedEditDataUrls)); }), plain)
        << b.dump().substr(0, 200);
  }
  // Returns the plain message, so each caller compares once while the received form is checked on
  // the side.
  return plain;
}

// Each mode's messages in the route's order: prompt, then settings, then data presence and size,
// then image format, then the mask against the image, and the pixels last.
TEST(MaskRequest, PromptAndSettingsMessagesInOrder) {
  using enum MaskedEdit;
  // kMaskByteLimit / 3 + 1 base64 groups decode to 3 bytes each; kMaskByteLimit is a multiple of
  // 3, so over_mask is exactly kMaskByteLimit + 3 bytes.
  const std::string over_mask = "data:image/png;base64," + std::string(4 * (kMaskByteLimit / 3 + 1), 'A');
  // Cases to note: an edit body with a non-data-URL mask still passes, because edit reads no mask,
  // and a remove body with a GIF and a bad mask fails on the mask before the image's format.
  const struct {
    MaskedEdit mode;
    json body;
    std::string message;
  } cases[] = {
      // The prompt first, in every mode.
      {Remove, {{"prompt", 5}}, "提示词格式无效"},
      {Edit, {{"prompt", {"a"}}}, "提示词格式无效"},
      {Repaint, mask_body({{"prompt", repeat("字", 1001)}}), "请输入 1–1000 字的提示词"},
      {Remove, mask_body({{"prompt", repeat("字", 1001)}}), "请输入 1–1000 字的提示词"},
      {Edit, mask_body({{"prompt", "   "}}), "请输入 1–1000 字的提示词"},
      {Edit, mask_body({{"prompt", nullptr}}), "请输入 1–1000 字的提示词"},
      {Edit, mask_body({{"prompt", repeat("字", 1000)}}), kOk},
      // Edit settings, before any image.
      {Edit, {{"prompt", "x"}, {"quality", "high"}}, "请检查编辑设置"},
      {Edit, {{"prompt", "x"}, {"strength", true}}, "请检查编辑设置"},
      {Edit, {{"prompt", "x"}, {"negative", 3}}, "负面提示词格式无效"},
      {Edit, {{"prompt", "x"}, {"quality", 2}}, "请检查编辑设置"},
      {Edit, {{"prompt", "x"}, {"quality", 0.75}}, "请检查编辑设置"},
      {Edit, {{"prompt", "x"}, {"negative", repeat("字", 1001)}}, "请检查编辑设置"},
      {Edit, {{"prompt", "x"}, {"strength", 1.6}}, "请检查编辑设置"},
      {Edit, {{"prompt", "x"}, {"upscale", "yes"}}, "细节放大选项无效"},
      {Edit, {{"prompt", "x"}, {"upscale_scale", 3}}, "细节放大倍数只能选择 2 倍或 4 倍"},
      {Edit, {{"prompt", "x"}, {"upscale_scale", true}}, "细节放大倍数只能选择 2 倍或 4 倍"},
      {Edit, {{"prompt", "x"}, {"upscale_scale", "2"}}, "请选择图片并涂抹移除区域"},
      {Edit, mask_body({{"quality", "1.5"}, {"strength", 1.5}, {"negative", nullptr}}), kOk},
      // Repaint settings, also for an empty repaint.
      {Repaint, {{"prompt", ""}, {"max_edge", 1536.5}}, "请检查重绘设置"},
      {Repaint, {{"max_edge", 1000}}, "请检查重绘设置"},
      {Repaint, {{"feather", 31}}, "请检查重绘设置"},
      {Repaint, {{"feather", -1}}, "请检查重绘设置"},
      {Repaint, {{"strength", "strong"}}, "请检查重绘设置"},
      {Repaint, {{"negative", false}}, "负面提示词格式无效"},
      {Repaint, {{"negative", repeat("字", 1001)}}, "请检查重绘设置"},
      {Repaint, mask_body({{"max_edge", "2048"}, {"feather", 30}, {"strength", 0}}), kOk},
      // Remove takes none of them.
      {Remove, mask_body({{"max_edge", 1}, {"quality", 9}, {"negative", 1}}), kOk},
      // The data, image first.
      {Remove, {{"mask", "x"}}, "请选择图片并涂抹移除区域"},
      {Remove, {{"image", "data:image/png;base64,@@@@"}}, "图片或蒙版数据无效"},
      {Remove, {{"image", data_url(image_png())}}, "请选择图片并涂抹移除区域"},
      {Repaint, mask_body({{"mask", "data:image/png;base64,abc"}}), "图片或蒙版数据无效"},
      {Repaint, mask_body({{"mask", over_mask}}), "图片或蒙版过大"},
      {Edit, mask_body({{"mask", "not even a data url"}}), kOk},
      // Then the image itself, then the mask against it.
      {Edit, mask_body({{"image", data_url(testing::tiny_gif(), "image/gif")}}), "请选择 JPG、PNG 或 WEBP 图片"},
      {Remove, mask_body({{"image", data_url(testing::tiny_gif(), "image/gif")}, {"mask", "x"}}),
       "请选择图片并涂抹移除区域"},
      {Remove, mask_body({{"mask", data_url(encode(flat(kRequestW, kRequestH, {0, 0, 0}), ".png"))}}), "请先涂抹需要处理的区域"},
      {Remove, mask_body({{"mask", data_url(encode(flat(kRequestW, kRequestH, {255, 255, 255, 0}), ".png"))}}), "请先涂抹需要处理的区域"},
      {Repaint, mask_body({{"mask", data_url(encode(marked(kRequestW, kRequestH - 1, {0}, {255}), ".png"))}}),
       "蒙版尺寸与图片不一致，请重新涂抹"},
      {Repaint, mask_body({{"mask", data_url("garbage")}}), "蒙版图片已损坏或格式不支持，请重新涂抹"},
      // The pixels after every check that needs none: the mask's size, the upscale cap.
      {Repaint,
       mask_body({{"image", data_url(testing::scrambled_png(kRequestW, kRequestH))},
                  {"mask", data_url(encode(marked(kRequestW, kRequestH - 1, {0}, {255}), ".png"))}}),
       "蒙版尺寸与图片不一致，请重新涂抹"},
      {Edit, mask_body({{"image", data_url(testing::scrambled_png(5000, 4000))}, {"upscale", true}}),
       "放大后的图片过大，请选择较低的放大倍数或缩小原图后重试"},
      {Remove, mask_body({{"image", data_url(testing::scrambled_png(kRequestW, kRequestH))}}),
       "图片已损坏或格式不支持，请重新选择"},
      {Remove, mask_body({{"mask", data_url(testing::scrambled_png(kRequestW, kRequestH))}}),
       "蒙版图片已损坏或格式不支持，请重新涂抹"},
  };
  // Each case goes through message(), so the received form is checked as well; the mode is printed
  // as its number.
  for (const auto& c : cases) {
    EXPECT_EQ(message(c.mode, c.body), c.message) << static_cast<int>(c.mode) << " " << c.body.dump().substr(0, 160);
  }
}

// Byte caps on the decoded size, at the cap and just past it.
TEST(MaskRequest, ByteCapsAtAndOnePastTheirValues) {
  // Zero bytes as base64: exactly the cap passes the size check and fails as a picture (as
  // no picture the routes take, and as no PNG).
  const auto zeros = [](std::size_t bytes) { return "data:image/png;base64," + std::string(bytes / 3 * 4, 'A'); };
  // These make zeros(limit) decode to exactly the limit; without them the cap cases would test a
  // smaller size.
  ASSERT_EQ(kImageByteLimit % 3, 0u);
  ASSERT_EQ(kMaskByteLimit % 3, 0u);
  // Exactly the image cap passes the size check and fails as a format the route does not take.
  EXPECT_EQ(message(MaskedEdit::Remove, mask_body({{"image", zeros(kImageByteLimit)}})), "请选择 JPG、PNG 或 WEBP 图片");
  // Three bytes over the image cap is refused before any decoding.
  EXPECT_EQ(message(MaskedEdit::Remove, mask_body({{"image", zeros(kImageByteLimit + 3)}})), "图片或蒙版过大");
  // Exactly the mask cap passes the size check and fails later, at the mask check against the
  // image.
  EXPECT_EQ(message(MaskedEdit::Repaint, mask_body({{"mask", zeros(kMaskByteLimit)}})), "蒙版尺寸与图片不一致，请重新涂抹");
  EXPECT_EQ(message(MaskedEdit::Repaint, mask_body({{"mask", zeros(kMaskByteLimit + 3)}})), "图片或蒙版过大");
  // One byte past the cap, spelled with padding.
  EXPECT_EQ(message(MaskedEdit::Repaint, mask_body({{"mask", zeros(kMaskByteLimit) + "AA=="}})), "图片或蒙版过大");
}

// Two pixel caps: the edit upscale cap on the output size, and a 20-million-pixel cap on the
// source image.
TEST(MaskRequest, ImagePixelCapAndEditUpscaleCap) {
  // 5,000,000 pixels: × 4² is exactly 80,000,000 (accepted), one row more is refused.
  const std::string at = encode(flat(2500, 2000, {9, 9, 9}), ".png");
  const std::string over = encode(flat(2500, 2001, {9, 9, 9}), ".png");
  // Edit needs no mask, so the body carries none.
  const json edit = {{"prompt", "x"}, {"upscale", true}, {"upscale_scale", 4}};
  json b = edit;
  b["image"] = data_url(at);
  EXPECT_EQ(message(MaskedEdit::Edit, b), kOk);
  b["image"] = data_url(over);
  EXPECT_EQ(message(MaskedEdit::Edit, b), "放大后的图片过大，请选择较低的放大倍数或缩小原图后重试");
  // At 2x the same image gives 5,002,500 × 4 = 20,010,000 and passes.
  b["upscale_scale"] = 2;
  EXPECT_EQ(message(MaskedEdit::Edit, b), kOk);
  // With the upscale off, a scale of 4 is not counted against the cap.
  b["upscale"] = false;
  b["upscale_scale"] = 4;
  EXPECT_EQ(message(MaskedEdit::Edit, b), kOk);

  // 20,000,000 pixels pass; one row more is refused.
  const std::string twenty = encode(flat(5000, 4000, {9, 9, 9}), ".png");
  const std::string beyond = encode(flat(5000, 4001, {9, 9, 9}), ".png");
  EXPECT_EQ(message(MaskedEdit::Edit, {{"prompt", "x"}, {"image", data_url(twenty)}}), kOk);
  EXPECT_EQ(message(MaskedEdit::Edit, {{"prompt", "x"}, {"image", data_url(beyond)}}), "图片不能超过 2000 万像素");
}

// The mask is matched against the size the image shows after its EXIF orientation, not the size as
// stored.
TEST(MaskRequest, MaskMustMatchTheOrientedImage) {
  // The image is stored 64 × 48 with EXIF orientation 6: it shows as 48 × 64.
  const std::string rotated = encode(flat(kRequestW, kRequestH, {200, 30, 30}), ".jpg", 6);
  const std::string stored_size = mask_png();
  const std::string oriented_size = encode(marked(kRequestH, kRequestW, {0, 0, 0}, {255, 255, 255}), ".png");
  // A mask at the stored 64 x 48 size is refused for the rotated image.
  EXPECT_EQ(message(MaskedEdit::Remove, mask_body({{"image", data_url(rotated, "image/jpeg")}, {"mask", data_url(stored_size)}})),
            "蒙版尺寸与图片不一致，请重新涂抹");
  // A mask at the shown 48 x 64 size is accepted, and the parsed info reports the oriented width,
  // 48.
  const MaskedEditRequest r = parse_masked_edit_request(
      MaskedEdit::Remove, mask_body({{"image", data_url(rotated, "image/jpeg")}, {"mask", data_url(oriented_size)}}));
  EXPECT_EQ(r.info.width, kRequestH);
  ASSERT_TRUE(r.mask);
  EXPECT_EQ(r.mask->png, oriented_size);  // opaque RGB goes up as sent
}

// Which repaint prompts count as empty, and the values the parser keeps.
TEST(MaskRequest, EmptyRepaintAndParsedValues) {
  const struct {
    json prompt;
    bool empty;
  } repaints[] = {
      {nullptr, true}, {"", true}, {"   ", true}, {std::string(kLegacyRepaintSentence), true},
      {"  " + std::string(kLegacyRepaintSentence) + "\n", true}, {"把杯子换成花瓶", false},
  };
  for (const auto& c : repaints) {
    json b = mask_body();
    b["prompt"] = c.prompt;
    // An empty repaint is built from the remove template, any other from the repaint template.
    const MaskedEditRequest r = parse_masked_edit_request(MaskedEdit::Repaint, b);
    EXPECT_EQ(r.empty_repaint, c.empty) << c.prompt.dump();
    EXPECT_EQ(masked_edit_template(r), c.empty ? "remove" : "repaint");
  }
  // Quality 1.5 gives a working edge of 1536, the negative is trimmed, and the string 2 is taken
  // as the scale 2.
  const MaskedEditRequest edit = parse_masked_edit_request(
      MaskedEdit::Edit, mask_body({{"quality", 1.5}, {"negative", " 模糊 "}, {"upscale", true}, {"upscale_scale", "2"}}));
  EXPECT_EQ(edit_working_edge(edit.quality), 1536);
  EXPECT_EQ(edit.negative, "模糊");
  EXPECT_EQ(edit.upscale_scale, 2);
  // An edit request carries no mask, even though mask_body sends one.
  EXPECT_FALSE(edit.mask);
  EXPECT_EQ(masked_edit_template(edit), "edit");
  // Working edges at the other qualities: 0.5 gives 960 and 1 gives 1280.
  EXPECT_EQ(edit_working_edge(0.5), 960);
  EXPECT_EQ(edit_working_edge(1), 1280);
  // Remove uses its own template whatever the prompt says.
  const MaskedEditRequest remove = parse_masked_edit_request(MaskedEdit::Remove, mask_body({{"prompt", "随便什么"}}));
  EXPECT_EQ(masked_edit_template(remove), "remove");
}

// The graph minus the patched inputs equals the template minus the same inputs.
void expect_only_patched(json graph, json original, std::initializer_list<nodes::NodeInput> patched) {
  // Erases each patched input from both graphs, so any other difference, such as a changed link or
  // an added node, fails the equality.
  for (const auto& [node, input] : patched) {
    graph[std::string(node)]["inputs"].erase(std::string(input));
    original[std::string(node)]["inputs"].erase(std::string(input));
  }
  EXPECT_EQ(graph, original);
}

// For each mode, which template inputs are patched and what settings record is built.
TEST(MaskRequest, GraphsAndRecordsPerMode) {
  const std::uint64_t seed = 42;
  // blocks_to_swap 16 shows up in the upscale graph at node 9002.
  VramProfile profile;
  profile.blocks_to_swap = 16;
  profile.swap_io_components = true;

  {  // remove: any prompt is ignored
    // Remove ignores the prompt: the record holds only the seed.
    const auto r = parse_masked_edit_request(MaskedEdit::Remove, mask_body({{"prompt", "别管我"}}));
    const auto built = build_masked_edit_graph(r, testing::shipped_template("remove"), "quorvel_i.png", "quorvel_m.png",
                                               seed, profile);
    const json& g = built.graph;
    EXPECT_EQ(g["193"]["inputs"]["image"], "quorvel_i.png");
    EXPECT_EQ(g["900"]["inputs"]["image"], "quorvel_m.png");
    EXPECT_EQ(g["373"]["inputs"]["seed"], 42);
    EXPECT_EQ(g["38"]["inputs"]["filename_prefix"], "Quorvel_remove");
    namespace n = nodes::remove;
    expect_only_patched(g, testing::shipped_template("remove"), {n::kImage, n::kMask, n::kSeed, n::kPrefix});
    // The seed is recorded as the string 42, not as a number.
    EXPECT_EQ(built.settings.dump(), R"({"seed":"42"})");
    EXPECT_FALSE(built.previews);
  }
  {  // empty repaint: the remove graph saving as a repaint
    // The legacy sentence makes this an empty repaint: the remove template with a repaint prefix,
    // while strength and negative go only to the record.
    const auto r = parse_masked_edit_request(
        MaskedEdit::Repaint, mask_body({{"prompt", std::string(kLegacyRepaintSentence)}, {"max_edge", 2048}, {"feather", 3},
                                   {"strength", 0.4}, {"negative", "不要"}}));
    const auto built = build_masked_edit_graph(r, testing::shipped_template("remove"), "quorvel_i.png", "quorvel_m.png",
                                               seed, profile);
    const json& g = built.graph;
    EXPECT_EQ(g["288"]["inputs"]["值"], 2048);
    EXPECT_EQ(g["212"]["inputs"]["遮罩羽化百分比"], 3);
    EXPECT_EQ(g["38"]["inputs"]["filename_prefix"], "Quorvel_repaint");
    EXPECT_EQ(g["217"]["inputs"]["lora_name"], "qwen_image\\qwen21-remove-dv.safetensors");
    // Node 118 keeps the template's own remove instruction, as expect_only_patched below confirms.
    EXPECT_EQ(g["118"]["inputs"]["prompt"], "移除图像中的绿色区域");
    namespace n = nodes::remove;
    expect_only_patched(g, testing::shipped_template("remove"),
                        {n::kImage, n::kMask, n::kSeed, n::kPrefix, n::kMaxEdge, n::kFeather});
    // The prompt is recorded as empty and empty_remove as true; no negative is recorded.
    EXPECT_EQ(built.settings.dump(),
              R"({"prompt":"","max_edge":2048,"feather":3,"strength":0.4,"empty_remove":true,"seed":"42"})");
    EXPECT_FALSE(built.previews);
  }
  {  // repaint with an instruction
    // strength given as the string 1.5 is stored as the number 1.5; the prompt and negative are
    // trimmed.
    const auto r = parse_masked_edit_request(
        MaskedEdit::Repaint,
        mask_body({{"prompt", " 花瓶 "}, {"negative", " 模糊 "}, {"max_edge", 1024}, {"feather", 0}, {"strength", "1.5"}}));
    const auto built = build_masked_edit_graph(r, testing::shipped_template("repaint"), "quorvel_i.png",
                                               "quorvel_m.png", seed, profile);
    const json& g = built.graph;
    EXPECT_EQ(g["369"]["inputs"]["image"], "quorvel_i.png");
    EXPECT_EQ(g["900"]["inputs"]["image"], "quorvel_m.png");
    EXPECT_EQ(g["359"]["inputs"]["value"], "花瓶");
    EXPECT_EQ(g["255"]["inputs"]["negative_prompt"], "模糊");
    EXPECT_EQ(g["368"]["inputs"]["值"], 1024);
    EXPECT_EQ(g["252"]["inputs"]["遮罩羽化百分比"], 0);
    EXPECT_EQ(g["258"]["inputs"]["strength_model"], 1.5);
    EXPECT_EQ(g["388"]["inputs"]["seed"], 42);
    EXPECT_EQ(g["370"]["inputs"]["filename_prefix"], "Quorvel_repaint");
    namespace n = nodes::repaint;
    expect_only_patched(g, testing::shipped_template("repaint"),
                        {n::kImage, n::kMask, n::kPrompt, n::kNegative, n::kMaxEdge, n::kFeather, n::kStrength,
                         n::kSeed, n::kPrefix});
    // The record keeps the trimmed texts and the numeric strength.
    EXPECT_EQ(built.settings.dump(), R"({"prompt":"花瓶","negative":"模糊","max_edge":1024,"feather":0,)"
                                     R"("strength":1.5,"empty_remove":false,"seed":"42"})");
  }
  {  // edit, without and with the detail upscale
    // Quality 0.5 sets the edge node 448 to 960; the mask name is empty because edit uploads no
    // mask.
    const auto r = parse_masked_edit_request(MaskedEdit::Edit,
                                             mask_body({{"prompt", "换成夜景"}, {"quality", 0.5}, {"strength", 0.2}}));
    const auto built = build_masked_edit_graph(r, testing::shipped_template("edit"), "quorvel_i.png", "", seed, profile);
    const json& g = built.graph;
    EXPECT_EQ(g["425"]["inputs"]["image"], "quorvel_i.png");
    EXPECT_EQ(g["427"]["inputs"]["value"], "换成夜景");
    EXPECT_EQ(g["430"]["inputs"]["negative_prompt"], "");
    EXPECT_EQ(g["448"]["inputs"]["最大尺寸"], 960);
    EXPECT_EQ(g["459"]["inputs"]["strength_model"], 0.2);
    EXPECT_EQ(g["454"]["inputs"]["seed"], 42);
    EXPECT_EQ(g["422"]["inputs"]["filename_prefix"], "Quorvel_edit");
    EXPECT_EQ(g["422"]["inputs"]["images"], json::array({"469", 0}));
    namespace n = nodes::edit;
    expect_only_patched(g, testing::shipped_template("edit"),
                        {n::kImage, n::kPrompt, n::kNegative, n::kMaxEdge, n::kStrength, n::kSeed, n::kPrefix});
    // Defaults fill the record: upscale false with scale 4.
    EXPECT_EQ(built.settings.dump(), R"({"prompt":"换成夜景","negative":"","quality":0.5,"strength":0.2,)"
                                     R"("upscale":false,"upscale_scale":4,"seed":"42"})");
    // Only edit reports previews, read from node 444.
    EXPECT_TRUE(built.previews);
    EXPECT_EQ(built.preview_node, "444");
  }
  {
    // Edit with a 2x upscale at the default quality, whose edge is 1280.
    const auto r = parse_masked_edit_request(MaskedEdit::Edit, mask_body({{"upscale", true}, {"upscale_scale", 2}}));
    const auto built = build_masked_edit_graph(r, testing::shipped_template("edit"), "quorvel_i.png", "", seed, profile);
    const json& g = built.graph;
    // Node 422 now saves 9003's output, and 9020 and 9018 read the image that 422 saved before,
    // from node 469.
    EXPECT_EQ(g["422"]["inputs"]["images"], json::array({"9003", 0}));
    EXPECT_EQ(g["9020"]["inputs"]["image"], json::array({"469", 0}));
    EXPECT_EQ(g["9018"]["inputs"]["image"], json::array({"469", 0}));
    // The upscale factor reaches node 9019, and the profile's blocks_to_swap reaches node 9002.
    EXPECT_EQ(g["9019"]["inputs"]["b"], 2);
    EXPECT_EQ(g["9002"]["inputs"]["blocks_to_swap"], 16);
    EXPECT_EQ(g["448"]["inputs"]["最大尺寸"], 1280);
    // The upscaled graph must have 30 nodes, written as 21 + 9.
    EXPECT_EQ(g.size(), 21u + 9u);
    EXPECT_EQ(built.settings["upscale"], true);
    EXPECT_EQ(built.settings["upscale_scale"], 2);
  }
}

}  // namespace
}  // namespace quorvel::backend::pipelines
