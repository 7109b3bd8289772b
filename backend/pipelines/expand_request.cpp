#include "backend/pipelines/expand_request.h"

#include "backend/pipelines/edit_fields.h"
#include "backend/pipelines/image_prep.h"
#include "backend/pipelines/output_names.h"

namespace quorvel::backend::pipelines {

using nlohmann::json;
using namespace edit_fields;

namespace {

constexpr std::string_view kSides = "扩展范围请输入 0–300 的整数";
constexpr std::string_view kQuality = "请检查画质设置";

int side(const json& body, const char* key) {
  const std::int64_t value = integer(body, key, 0, kSides);
  if (value < 0 || value > kExpandMaxSide) refuse(kSides);
  return static_cast<int>(value);
}

}  // namespace

bool expand_canvas_fits(int width, int height, int left, int right, int top, int bottom) {
  // w·(100+l+r)·h·(100+t+b) ≤ cap·10⁴: at most 4·10⁷ · 7² · 10⁴, well inside 64 bits.
  const std::int64_t canvas = std::int64_t{width} * (100 + left + right) * height * (100 + top + bottom);
  return canvas <= kExpandMaxPixels * 10'000;
}

ExpandRequest parse_expand_request(json body) {
  ExpandRequest r;
  std::string image = take_data_url(body, "image", kImageByteLimit,
                                    {"请先选择图片", "图片数据无效", "图片过大，请选择小于 18 MB 的图片"});
  ImageCheck check;
  check.max_pixels = kExpandMaxPixels;
  check.size_error = check.format_error = "请选择小于 4000 万像素的 JPG、PNG 或 WEBP 图片";
  r.info = inspect_header(image, check);

  r.left = side(body, "left");
  r.right = side(body, "right");
  r.top = side(body, "top");
  r.bottom = side(body, "bottom");
  if (r.left == 0 && r.right == 0 && r.top == 0 && r.bottom == 0) refuse("请至少设置一个扩展方向");
  if (!expand_canvas_fits(r.info.width, r.info.height, r.left, r.right, r.top, r.bottom)) {
    refuse("扩展后的画布超过 4000 万像素，请缩小原图或扩展范围");
  }

  const std::int64_t max_edge = integer(body, "max_edge", 1536, kQuality);
  r.strength = number(body, "strength", 0.7, kQuality);
  const std::int64_t feather = integer(body, "feather", 6, kQuality);
  if ((max_edge != 1024 && max_edge != 1536 && max_edge != 2048) || r.strength < 0 || r.strength > 1.5 ||
      feather < 0 || feather > 30) {
    refuse(kQuality);
  }
  r.max_edge = static_cast<int>(max_edge);
  r.feather = static_cast<int>(feather);

  r.prompt = text(body, "prompt", "补充描述格式无效");
  if (text_chars(r.prompt) > kMaxTextChars) refuse("补充描述不能超过 1000 字");
  body = json();
  r.image = verified_normalized(std::move(image), r.info.extension, check);
  return r;
}

json build_expand_graph(json g, const ExpandRequest& r, std::string_view image_name, std::uint64_t seed) {
  namespace n = nodes::outpaint;
  input(g, n::kImage) = std::string(image_name);
  input(g, n::kLeft) = r.left;
  input(g, n::kRight) = r.right;
  input(g, n::kTop) = r.top;
  input(g, n::kBottom) = r.bottom;
  input(g, n::kPrompt) = r.prompt;
  input(g, n::kMaxEdge) = r.max_edge;
  input(g, n::kStrength) = r.strength;
  input(g, n::kFeather) = r.feather;
  input(g, n::kSeed) = seed;
  input(g, n::kPrefix) = std::string(output_kind(Output::Expand).prefix);
  return g;
}

Record expand_record(const ExpandRequest& r, std::uint64_t seed) {
  ExpandRecord rec;
  rec.left = r.left;
  rec.right = r.right;
  rec.top = r.top;
  rec.bottom = r.bottom;
  rec.prompt = r.prompt;
  rec.max_edge = r.max_edge;
  rec.strength = r.strength;
  rec.feather = r.feather;
  rec.seed = std::to_string(seed);
  return expand_settings(rec);
}

}  // namespace quorvel::backend::pipelines
