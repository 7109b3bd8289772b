// POST /api/expand before upload: each check's message in the route's order, the limits at
// and one past their values, and the outpaint template patched for a request.
#include "backend/pipelines/expand_request.h"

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
using testing::message_of;
using testing::repeat;

// A 100 × 50 three-band PNG, encoded on the first call and then shared by every case through the
// static local.
const std::string& small_png() {
  static const std::string png = encode(flat(100, 50, {90, 120, 200}), ".png");
  return png;
}

// A request that passes every check: the small PNG widened on the left by 20; `extra` replaces
// keys already present and adds new ones.
json body(json extra = json::object()) {
  json b = {{"image", data_url(small_png())}, {"left", 20}};
  b.update(extra);
  return b;
}

// Each case gives a body and the one message expected, so a body wrong in several ways shows which
// check the route runs first.
TEST(ExpandRequest, MessagesInOrder) {
  const std::string gif = testing::tiny_gif();
  const struct {
    json body;
    std::string message;
  } cases[] = {
      // The image first, whatever else is wrong.
      {{{"left", 999}}, "请先选择图片"},
      {{{"image", "no comma"}, {"left", 999}}, "请先选择图片"},
      {{{"image", "data:image/png;base64,ab!d"}}, "图片数据无效"},
      {{{"image", "data:image/png;base64," + std::string(4 * (kImageByteLimit / 3 + 1), 'A')}}, "图片过大，请选择小于 18 MB 的图片"},
      {{{"image", data_url(gif, "image/gif")}}, "请选择小于 4000 万像素的 JPG、PNG 或 WEBP 图片"},
      {{{"image", data_url("\x89PNG\r\n\x1a\nbroken")}}, "图片已损坏或格式不支持，请重新选择"},
      // Sides, then the canvas.
      {body({{"left", 301}}), "扩展范围请输入 0–300 的整数"},
      {body({{"left", -1}}), "扩展范围请输入 0–300 的整数"},
      {body({{"left", true}}), "扩展范围请输入 0–300 的整数"},
      {body({{"left", 2.5}}), "扩展范围请输入 0–300 的整数"},
      {body({{"right", "x"}, {"max_edge", 1}}), "扩展范围请输入 0–300 的整数"},
      {body({{"left", 0}}), "请至少设置一个扩展方向"},
      {body({{"left", "0"}, {"top", nullptr}}), "扩展范围请输入 0–300 的整数"},
      // Quality settings.
      {body({{"max_edge", 1500}, {"prompt", 5}}), "请检查画质设置"},
      {body({{"max_edge", true}}), "请检查画质设置"},
      {body({{"strength", 1.51}}), "请检查画质设置"},
      {body({{"strength", -0.1}}), "请检查画质设置"},
      {body({{"feather", 31}}), "请检查画质设置"},
      {body({{"feather", "abc"}}), "请检查画质设置"},
      // The prompt last.
      {body({{"prompt", 5}}), "补充描述格式无效"},
      {body({{"prompt", std::string(1001, 'a')}}), "补充描述不能超过 1000 字"},
      // The pixels after everything else: none of the checks above decodes one.
      {body({{"image", data_url(testing::scrambled_png(100, 50))}, {"left", 301}}), "扩展范围请输入 0–300 的整数"},
      {body({{"image", data_url(testing::scrambled_png(100, 50))}, {"prompt", 5}}), "补充描述格式无效"},
      {body({{"image", data_url(testing::scrambled_png(100, 50))}}), "图片已损坏或格式不支持，请重新选择"},
      // Accepted.
      {body({{"max_edge", "1536"}, {"left", "12"}, {"right", 12.0}}), "(no error)"},
      {body({{"max_edge", 2048}, {"strength", 1.5}, {"feather", 30}, {"prompt", nullptr}}), "(no error)"},
      {body({{"prompt", "  " + repeat("海", 1000) + "  "}}), "(no error)"},
  };
  // Each body is parsed as sent and again after testing::as_received with kExpandDataUrls; both
  // must give the same message.
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { parse_expand_request(c.body); }), c.message) << c.body.dump().substr(0, 200);
    EXPECT_EQ(message_of([&] { parse_expand_request(testing::as_received(c.body, kExpandDataUrls)); }), c.message)
        << c.body.dump().substr(0, 200);
  }
}

TEST(ExpandRequest, CanvasLimitIsExact) {
  // 4000 × 2500 widened by 300 % on one side is exactly 40,000,000 pixels.
  EXPECT_TRUE(expand_canvas_fits(4000, 2500, 300, 0, 0, 0));
  EXPECT_FALSE(expand_canvas_fits(4000, 2500, 300, 0, 1, 0));
  EXPECT_FALSE(expand_canvas_fits(4001, 2500, 300, 0, 0, 0));
  // 1 × 40,000,000 with no widening sits at the limit, so only the pixel count is bounded, not an
  // edge.
  EXPECT_TRUE(expand_canvas_fits(1, 40'000'000, 0, 0, 0, 0));
  // 6324 × 6324 is under the limit, but 300 on all four sides makes each edge 7 × 6324 = 44,268,
  // about 1.96 × 10^9 pixels, far over.
  EXPECT_TRUE(expand_canvas_fits(6324, 6324, 300, 300, 300, 300) == false);

  // The same limit through the route: a real 4000 × 2500 PNG with left 300 passes, and top 1 more
  // turns it into the canvas message.
  const std::string big = encode(flat(4000, 2500, {10, 10, 10}), ".png");
  EXPECT_EQ(message_of([&] { parse_expand_request({{"image", data_url(big)}, {"left", 300}}); }), "(no error)");
  EXPECT_EQ(message_of([&] { parse_expand_request({{"image", data_url(big)}, {"left", 300}, {"top", 1}}); }),
            "扩展后的画布超过 4000 万像素，请缩小原图或扩展范围");
}

TEST(ExpandRequest, OrientedSizeAndDefaults) {
  // The picture is stored 40 × 20 but reported 20 × 40, the sides swapped as for a quarter-turn
  // orientation, while the bytes stay as uploaded.
  const std::string rotated = encode(flat(40, 20, {200, 30, 30}), ".jpg", 6);
  const ExpandRequest r = parse_expand_request({{"image", data_url(rotated, "image/jpeg")}, {"bottom", 10}});
  EXPECT_EQ(r.info.width, 20);
  EXPECT_EQ(r.info.height, 40);
  EXPECT_EQ(r.info.extension, "jpg");
  EXPECT_EQ(r.image.bytes, rotated);
  // With only the image and one side sent, the route fills max_edge 1536, strength 0.7, feather 6
  // and an empty prompt.
  EXPECT_EQ(r.max_edge, 1536);
  EXPECT_DOUBLE_EQ(r.strength, 0.7);
  EXPECT_EQ(r.feather, 6);
  EXPECT_EQ(r.prompt, "");
}

TEST(ExpandRequest, GraphAndRecord) {
  // Strings such as "20" and "2048" are taken as integers, and the prompt is trimmed of its outer
  // spaces.
  ExpandRequest r = parse_expand_request(body({{"left", 10},
                                               {"right", "20"},
                                               {"top", 0},
                                               {"bottom", 300},
                                               {"max_edge", "2048"},
                                               {"strength", 1.2},
                                               {"feather", 12},
                                               {"prompt", "  海边  "}}));
  // 2^50 − 1; the record below keeps it as the decimal string "1125899906842623".
  const std::uint64_t seed = 1'125'899'906'842'623ULL;
  const json g = build_expand_graph(testing::shipped_template("outpaint"), r, "quorvel_x.png", seed);
  EXPECT_EQ(g["339"]["inputs"]["image"], "quorvel_x.png");
  EXPECT_EQ(g["338"]["inputs"]["左"], 10);
  EXPECT_EQ(g["338"]["inputs"]["右"], 20);
  EXPECT_EQ(g["338"]["inputs"]["上"], 0);
  EXPECT_EQ(g["338"]["inputs"]["下"], 300);
  EXPECT_EQ(g["352"]["inputs"]["value"], "海边");
  EXPECT_EQ(g["337"]["inputs"]["值"], 2048);
  EXPECT_EQ(g["346"]["inputs"]["strength_model"], 1.2);
  EXPECT_EQ(g["336"]["inputs"]["遮罩羽化百分比"], 12);
  EXPECT_EQ(g["357"]["inputs"]["seed"], seed);
  EXPECT_EQ(g["331"]["inputs"]["filename_prefix"], "Quorvel_expand");
  // The builder sets inputs only: the patched graph keeps the template's 26 nodes.
  EXPECT_EQ(g.size(), 26u);
  // Everything else is the template's.
  json rest = g;
  json original = testing::shipped_template("outpaint");
  for (const auto& [node, input] : nodes::outpaint::kPatched) {
    rest[std::string(node)]["inputs"].erase(std::string(input));
    original[std::string(node)]["inputs"].erase(std::string(input));
  }
  EXPECT_EQ(rest, original);

  // The record lists the sides, trimmed prompt, max_edge, strength, feather and seed in that
  // order, with parsed values ("20" becomes 20).
  const Record record = expand_record(r, seed);
  EXPECT_EQ(record.dump(), R"({"left":10,"right":20,"top":0,"bottom":300,"prompt":"海边","max_edge":2048,)"
                           R"("strength":1.2,"feather":12,"seed":"1125899906842623"})");
}

}  // namespace
}  // namespace quorvel::backend::pipelines
