// The text-to-image request rules: a table of refusals with their messages, seeds as exact
// integers, values kept as sent, and the layout-poster regions.
#include "backend/pipelines/generate_request.h"

#include <gtest/gtest.h>

#include "backend/errors.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;

// Starts from a request that parses cleanly (SeedsAreExactIntegers parses base() alone). update
// overwrites top-level keys, so each case changes only the fields it names and any refusal comes
// from them.
json base(json extra = json::object()) {
  json body = {{"prompt", "一只猫"}, {"ratio", "1:1"}, {"megapixels", 1}, {"batch", 1}};
  body.update(extra);
  return body;
}

// Answers the ValidationError message, or "" when parsing succeeds. Any other exception escapes
// and fails the test, so "" can only mean acceptance.
std::string refusal(const json& body) {
  try {
    parse_generate_request(body);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(GenerateRequest, RefusalsInOrder) {
  // A well-formed region, so that the layout cases are refused for enhance or for the regions
  // field itself, never for this geometry.
  const json region = {{"label", "object"}, {"caption", "苹果"}, {"x", 0.1}, {"y", 0.1}, {"width", 0.5}, {"height", 0.5}};
  const struct {
    json extra;
    std::string message;
  } cases[] = {
      {{{"prompt", 5}}, "画面描述格式无效"},
      {{{"prompt", "   "}}, "请输入 1–1000 字的画面描述"},
      {{{"prompt", std::string(1001 * 3, 'a').substr(0, 1001)}}, "请输入 1–1000 字的画面描述"},
      {{{"prompt", nullptr}}, "请输入 1–1000 字的画面描述"},
      {{{"ratio", "5:4"}}, "画面比例无效"},
      {{{"megapixels", "abc"}}, "目标像素须为 0.5–8.0 MP 的数字"},
      // Only decimal text counts as a number: hexadecimal and the words for infinity and nan do not.
      {{{"megapixels", "0x2"}}, "目标像素须为 0.5–8.0 MP 的数字"},
      {{{"megapixels", "0x1p1"}}, "目标像素须为 0.5–8.0 MP 的数字"},
      {{{"megapixels", "nan"}}, "目标像素须为 0.5–8.0 MP 的数字"},
      {{{"megapixels", "infinity"}}, "目标像素须为 0.5–8.0 MP 的数字"},
      {{{"megapixels", "1e400"}}, "目标像素须为 0.5–8.0 MP 的数字"},
      {{{"batch", "0x2"}}, "生成数量必须是 1–4 的整数"},
      {{{"cfg", "0x2"}}, "提示词引导系数无效"},
      {{{"batch", 1.5}}, "生成数量必须是 1–4 的整数"},
      {{{"cfg", "x"}}, "提示词引导系数无效"},
      {{{"megapixels", 2.55}}, "目标像素须为 0.5–8.0 MP，生成数量为 1–4 张"},
      {{{"megapixels", 0.4}}, "目标像素须为 0.5–8.0 MP，生成数量为 1–4 张"},
      // Within the tenths tolerance but outside the range itself.
      {{{"megapixels", 0.4999999}}, "目标像素须为 0.5–8.0 MP，生成数量为 1–4 张"},
      {{{"megapixels", 8.0000001}}, "目标像素须为 0.5–8.0 MP，生成数量为 1–4 张"},
      {{{"batch", 5}}, "目标像素须为 0.5–8.0 MP，生成数量为 1–4 张"},
      {{{"cfg", 100.5}}, "目标像素须为 0.5–8.0 MP，生成数量为 1–4 张"},
      {{{"seed", "-2"}}, "种子请输入 -1 或不超过 16 位的非负整数"},
      {{{"seed", "1.5"}}, "种子请输入 -1 或不超过 16 位的非负整数"},
      {{{"seed", true}}, "种子请输入 -1 或不超过 16 位的非负整数"},
      {{{"seed", 7.0}}, "种子请输入 -1 或不超过 16 位的非负整数"},
      {{{"seed", "12345678901234567"}}, "种子请输入 -1 或不超过 16 位的非负整数"},
      {{{"seed", "1125899906842625"}}, "种子不能大于 1125899906842624"},
      {{{"seed", 1125899906842625LL}}, "种子不能大于 1125899906842624"},
      {{{"negative", 3}}, "负面提示词格式无效"},
      {{{"negative", std::string(1001, 'n')}}, "负面提示词不能超过 1000 字"},
      {{{"model", "sdxl"}}, "请选择有效的生成模型"},
      {{{"upscale", "yes"}}, "放大参数无效"},
      {{{"upscale_scale", 3}}, "放大倍数仅支持 2 倍或 4 倍"},
      {{{"upscale_scale", true}}, "放大倍数仅支持 2 倍或 4 倍"},
      {{{"user_lora", "x.safetensors"}}, "自定义 LoRA 功能已移除"},
      {{{"model", "qwen_image_2_1"}, {"transparent", "true"}}, "生成选项无效"},
      {{{"prompt", "参考图片编号：图1。请按这些编号理解提示词中的图片引用。"}}, "请输入 1–1000 字的画面描述"},
      {{{"steps", 3}}, "生成步数请选择 4–20 的整数"},
      {{{"steps", true}}, "生成步数请选择 4–20 的整数"},
      {{{"photography_style", 1}}, "摄影风格选项无效"},
      {{{"enhance", "no"}}, "增强画面选项无效"},
      {{{"photography_style", true}, {"photo_size", {380, 512}}}, "摄影尺寸须为 384–3072 之间、8 的倍数"},
      {{{"photography_style", true}, {"photo_size", {1028, 1024}}}, "摄影尺寸须为 384–3072 之间、8 的倍数"},
      {{{"model", "flux2_klein"}, {"ratio", "21:9"}, {"megapixels", 8}}, "图片尺寸无效，请调整比例或目标像素"},
      {{{"model", "moss_image"}, {"layout", {{"regions", {region}}}}, {"enhance", true}}, "使用画面布局时请关闭增强画面"},
      {{{"model", "moss_image"}, {"layout", {{"regions", 3}}}}, "区域数据无效"},
      {{{"upscale", true}, {"megapixels", 4.1}}, "开启细节放大时，目标像素请设置为 4 MP 或以下"},
      {{{"upscale", true}, {"megapixels", 4.00000001}}, "开启细节放大时，目标像素请设置为 4 MP 或以下"},
  };
  // Dumping the extra fields names the failing case. A prompt made only of the reference-number
  // sentence is refused like an empty one, so that sentence is removed before the length is
  // counted.
  for (const auto& c : cases) EXPECT_EQ(refusal(base(c.extra)), c.message) << c.extra.dump();
}

// Each bound is inclusive: 0.5 and 8 MP, 1000 prompt characters, 4 MP with upscale, and the
// largest seed. Megapixels may come as text with surrounding spaces or with an exponent ("5e-1"),
// and batch may come as digits in text.
TEST(GenerateRequest, LimitsPassExactly) {
  EXPECT_EQ(refusal(base({{"megapixels", 0.5}})), "");
  EXPECT_EQ(refusal(base({{"megapixels", 8}})), "");
  EXPECT_EQ(refusal(base({{"megapixels", "2"}})), "");
  EXPECT_EQ(refusal(base({{"megapixels", " 2.5 "}})), "");
  EXPECT_EQ(refusal(base({{"megapixels", "8.0"}})), "");
  EXPECT_EQ(refusal(base({{"megapixels", "5e-1"}})), "");
  EXPECT_EQ(refusal(base({{"megapixels", 0.7}})), "");  // 7.000000000000001 tenths: within the tolerance
  EXPECT_EQ(refusal(base({{"batch", "2"}})), "");
  EXPECT_EQ(refusal(base({{"upscale", true}, {"megapixels", 4}})), "");
  EXPECT_EQ(refusal(base({{"prompt", std::string(1000, 'a')}})), "");
  // The boundary seed comes back equal whether sent as decimal text or as a JSON integer.
  EXPECT_EQ(parse_generate_request(base({{"seed", "1125899906842624"}})).seed, 1125899906842624ULL);
  EXPECT_EQ(parse_generate_request(base({{"seed", 1125899906842624ULL}})).seed, 1125899906842624ULL);
  // 21:9 at 8 MP is fine for z-image, which has no side cap.
  EXPECT_EQ(refusal(base({{"ratio", "21:9"}, {"megapixels", 8}})), "");
}

// Values the records keep as sent: an explicit null negative stays null, an absent one is empty.
TEST(GenerateRequest, NegativeAsSent) {
  // The sent_ fields keep the field as it arrived, and negative is the working value. An absent
  // field is recorded as "" and a null as null, and neither gives a negative. Unlike the prompt,
  // spaces around a negative are not trimmed.
  const struct {
    json extra;
    json sent;
    std::string negative;
  } cases[] = {
      {json::object(), "", ""},
      {{{"negative", nullptr}}, nullptr, ""},
      {{{"negative", " 模糊 "}}, " 模糊 ", " 模糊 "},
  };
  for (const auto& c : cases) {
    const auto r = parse_generate_request(base(c.extra));
    EXPECT_EQ(r.sent_negative, c.sent) << c.extra.dump();
    EXPECT_EQ(r.negative, c.negative) << c.extra.dump();
  }
}

// parse_seed takes a JSON integer or decimal text, and leading zeros are allowed. -1, as a number
// or as text, gives nullopt, the same as a request without a seed.
TEST(GenerateRequest, SeedsAreExactIntegers) {
  EXPECT_EQ(parse_seed(7), 7u);
  EXPECT_EQ(parse_seed("7"), 7u);
  EXPECT_EQ(parse_seed("007"), 7u);
  EXPECT_EQ(parse_seed("-1"), std::nullopt);
  EXPECT_EQ(parse_seed(-1), std::nullopt);
  EXPECT_EQ(parse_seed(1125899906842623ULL), 1125899906842623ULL);  // not representable through a float-ish path
  EXPECT_EQ(parse_generate_request(base()).seed, std::nullopt);
}

TEST(GenerateRequest, KeepsValuesAsSentAndComputesSizes) {
  // The prompt and megapixels are sent in forms that differ from their parsed values, so both the
  // sent and the parsed forms can be checked.
  const auto r = parse_generate_request(base({{"prompt", "  一只猫 "}, {"megapixels", "2"}, {"ratio", "16:9"}}));
  EXPECT_EQ(r.sent_megapixels, "2");
  EXPECT_EQ(r.sent_prompt, "  一只猫 ");
  // The working prompt is trimmed, while sent_prompt keeps the spaces.
  EXPECT_EQ(r.prompt, "一只猫");
  EXPECT_DOUBLE_EQ(r.megapixels, 2);
  // factor = sqrt(2·2^20 / 144) = 120.68; 16·f/32 = 60.34 → 60 → 1920; 9·f/32 = 33.94 → 34 → 1088
  EXPECT_EQ(r.width, 1920);
  EXPECT_EQ(r.height, 1088);
  // With photography style on, photo_size follows the ratio. 2016 × 864 is exactly 21:9 (2016/96 =
  // 21, 864/96 = 9), and both sides are multiples of 8 inside 384–3072.
  const auto photo = parse_generate_request(base({{"photography_style", true}, {"ratio", "21:9"}}));
  EXPECT_EQ(photo.photo_size, (std::array<int, 2>{2016, 864}));
}

// An empty prompt is accepted here because the regions carry the description. The first region's
// right edge would pass the image (0.123456 + 0.9 > 1).
TEST(GenerateRequest, MossLayout) {
  const json body = base({{"model", "moss_image"},
                          {"prompt", ""},
                          {"layout",
                           {{"regions",
                             {{{"label", "object"},
                               {"caption", " 物体：红苹果 "},
                               {"x", 0.123456},
                               {"y", 0.5},
                               {"width", 0.9},
                               {"height", 0.25}},
                              {{"label", "text"},
                               {"caption", "标题"},
                               {"text", "新年快乐"},
                               {"x", 0},
                               {"y", 0},
                               {"width", 1},
                               {"height", 0.2}}}}}}});
  const auto r = parse_generate_request(body);
  ASSERT_FALSE(r.layout.is_null());
  const auto& first = r.layout["regions"][0];
  // Coordinates are rounded to four decimals: 0.123456 → 0.1235.
  EXPECT_DOUBLE_EQ(first["x"].get<double>(), 0.1235);
  EXPECT_DOUBLE_EQ(first["width"].get<double>(), 0.8765);  // clamped to 1 − x
  // Takes the normalised layout, the cleaned prompt and the pixel size the boxes are scaled to.
  const std::string doc = build_moss_layout_prompt(r.layout, r.cleaned, 1024, 1024);
  const json parsed = json::parse(doc);
  // With an empty prompt, the summary is the object region's caption, trimmed and closed with "。";
  // the text region adds nothing to it.
  EXPECT_EQ(parsed["summary"]["caption"], "物体：红苹果。");
  // Boxes are pixels from the image centre, in y1, x1, y2, x2 order. y1 = 0.5·1024 − 512 = 0, and
  // x1 = 0.1235·1024 − 512 = −385.54 → −386. y2 = 0.75·1024 − 512 = 256, and x2 = 1·1024 − 512 =
  // 512.
  EXPECT_EQ(parsed["items"][0]["bbox"], json({0, -386, 256, 512}));
  EXPECT_EQ(parsed["items"][1]["text"], "新年快乐");
  EXPECT_EQ(parsed["bbox_format"], "yxyx");
  EXPECT_EQ(doc.find(' '), std::string::npos);  // compact
  EXPECT_NE(doc.find("新年快乐"), std::string::npos);  // non-ASCII kept

  // A layout with no regions normalises to null, as if none were sent.
  EXPECT_TRUE(normalize_moss_layout(json{{"regions", json::array()}}).is_null());
  // At x = 0.99 the width is clamped to 0.01, and normalisation refuses such a region rather than
  // keeping it.
  const auto tiny = json{{"regions", {{{"label", "object"}, {"caption", "a"}, {"x", 0.99}, {"y", 0}, {"width", 0.5}, {"height", 0.5}}}}};
  EXPECT_THROW(normalize_moss_layout(tiny), ValidationError);
}

// The summary joins the prompt and the region captions. The prompt's trailing "，" becomes "。", and
// the character caption follows with its "人物：" label. When the prompt already holds that phrase,
// the summary is the prompt unchanged, with no full stop added.
TEST(GenerateRequest, MossSummaryKeepsThePrompt) {
  const json layout = {{"regions", {{{"label", "character"}, {"caption", "女孩"}, {"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 0.5}}}}};
  const auto normalized = normalize_moss_layout(layout);
  EXPECT_EQ(json::parse(build_moss_layout_prompt(normalized, "海边，", 512, 512))["summary"]["caption"], "海边。人物：女孩。");
  EXPECT_EQ(json::parse(build_moss_layout_prompt(normalized, "海边 人物：女孩", 512, 512))["summary"]["caption"],
            "海边 人物：女孩");
}

}  // namespace
}  // namespace quorvel::backend::pipelines
