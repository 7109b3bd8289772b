// Image-to-image request pieces: the size fields and their messages, the generation size
// (with ties rounding to even), the reference roles and the renumbered model prompt.
#include "backend/pipelines/img2img_request.h"

#include <gtest/gtest.h>

#include <functional>

#include "backend/errors.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;

// The note for the pose role, copied once so expected prompts can be built by concatenation. The
// dereference relies on "pose" having a note.
const std::string kPoseNote = std::string(*reference_role_note("pose"));

// Runs any call and answers its ValidationError message, or "" when the call returns.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

// Bounds are inclusive, and each is refused one step past it: megapixels 0.2–16, size_pixels from
// 32, width and height up to 4096. Megapixels must be a JSON number, so true and "3" are refused.
// A float size_pixels passes only with no fraction. min_edge may equal the maximum long edge,
// 1536, but not exceed it.
TEST(Img2ImgSize, FieldsAndTheirMessages) {
  const struct {
    json request;
    const char* message;
  } cases[] = {
      {json::object(), ""},
      {{{"aspect_ratio", "7:5"}}, "图像比例或大小选项无效"},
      {{{"aspect_ratio", 1}}, "图像比例或大小选项无效"},
      {{{"size_mode", "固定尺寸"}}, "图像比例或大小选项无效"},
      {{{"megapixels", 0.2}, {"size_pixels", 32}, {"width", 4096}}, ""},
      {{{"megapixels", 0.19}}, "图像大小超出允许范围"},
      {{{"megapixels", 16.01}}, "图像大小超出允许范围"},
      {{{"megapixels", true}}, "图像大小超出允许范围"},
      {{{"megapixels", "3"}}, "图像大小超出允许范围"},
      {{{"size_pixels", 31}}, "图像大小超出允许范围"},
      {{{"height", 4097}}, "图像大小超出允许范围"},
      {{{"size_pixels", 1024.5}}, "像素尺寸请输入整数"},
      {{{"size_pixels", 1024.0}}, ""},
      {{{"min_edge", 1537}}, "最小长边不能大于最大长边"},
      {{{"min_edge", 1536}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { size_settings(c.request); }), c.message) << c.request.dump();
  }
  // Fields not sent take defaults: the 3:4 ratio in total-pixel mode. The float 1024.0 is stored
  // as the integer 1024.
  const SizeSettings s = size_settings({{"size_pixels", 1024.0}, {"megapixels", 2}});
  EXPECT_EQ(s.size_pixels, 1024);
  EXPECT_EQ(s.megapixels, 2);
  EXPECT_EQ(s.aspect_ratio, "3:4");
  EXPECT_EQ(s.size_mode, "总像素");
}

// The original ratio of 3000 × 4000 at 3 MP gives 1536 × 2048 (3·2^20 pixels), while a fixed ratio
// ignores the person image. The long-edge range pulls 800 × 600 up to 1024 and 3000 × 2000 down to
// 1536. Sides are multiples of 32, rounded half to even, so 9:16 at short side 1024 gives 1820.4 →
// 1824. A 16:9 long edge of 32 leaves a short side of 18, which still rounds to one 32-pixel step.
TEST(Img2ImgSize, ResolveDimensions) {
  const struct {
    json request;
    int person_w, person_h;
    int width, height;
  } cases[] = {
      {{{"aspect_ratio", "原始比例"}, {"megapixels", 3}}, 3000, 4000, 1536, 2048},
      {json::object(), 500, 500, 1536, 2048},  // 3:4 at 3 MP
      {{{"aspect_ratio", "原始比例"}, {"size_mode", "长边（范围）"}}, 800, 600, 1024, 768},
      {{{"aspect_ratio", "原始比例"}, {"size_mode", "长边（范围）"}}, 3000, 2000, 1536, 1024},
      {{{"size_mode", "长边（范围）"}}, 800, 600, 768, 1024},  // 3:4 with the clamped edge
      {{{"aspect_ratio", "1:1"}, {"size_mode", "固定宽度"}, {"size_pixels", 1040}}, 1, 1, 1024, 1024},  // 32.5 -> 32
      {{{"aspect_ratio", "1:1"}, {"size_mode", "固定宽度"}, {"size_pixels", 1072}}, 1, 1, 1088, 1088},  // 33.5 -> 34
      {{{"aspect_ratio", "9:16"}, {"size_mode", "固定短边"}, {"size_pixels", 1024}}, 1, 1, 1024, 1824},
      {{{"aspect_ratio", "3:4"}, {"size_mode", "固定高度"}, {"size_pixels", 1536}}, 1, 1, 1152, 1536},
      {{{"aspect_ratio", "16:9"}, {"size_mode", "固定长边"}, {"size_pixels", 32}}, 1, 1, 32, 32},
      {{{"aspect_ratio", "自定义宽高"}, {"width", 2048}, {"height", 2080}}, 1, 1, 2048, 2080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const auto [w, h] = resolve_dimensions(size_settings(c.request), c.person_w, c.person_h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
  // 21:9 at 16 MP passes the field checks but needs a long side above 4096, so it is refused when
  // the size is resolved.
  EXPECT_EQ(error_of([] { resolve_dimensions(size_settings({{"aspect_ratio", "21:9"}, {"megapixels", 16}}), 1, 1); }),
            "当前比例下的生成尺寸超过 4096 像素，请减小图像大小；更大图片可使用细节放大");
}

// Only the keys hair and pose are allowed, each with text naming a role that key takes. null
// counts as absent. An array, another key, a non-text value or a role the key does not take is
// refused.
TEST(Img2ImgRoles, OnlyHairAndPoseWithKnownRoles) {
  const struct {
    json request;
    bool ok;
  } cases[] = {
      {json::object(), true},
      {{{"reference_roles", nullptr}}, true},
      {{{"reference_roles", {{"hair", "scene"}, {"pose", "skeleton"}}}}, true},
      {{{"reference_roles", {{"person", "general"}}}}, false},
      {{{"reference_roles", {{"pose", "face"}}}}, false},
      {{{"reference_roles", {{"pose", 1}}}}, false},
      {{{"reference_roles", json::array()}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { reference_roles(c.request); }), c.ok ? "" : "参考素材类型无效") << c.request.dump();
  }
  // A role not sent defaults to general.
  const ReferenceRoles roles = reference_roles({{"reference_roles", {{"pose", "depth"}}}});
  EXPECT_EQ(roles.hair, "general");
  EXPECT_EQ(roles.pose, "depth");
}

// Mentions are renumbered over the references present, person first: with no hair image, pose
// image 3 becomes reference 2. A mention of an absent reference (2 without hair, 3 without pose)
// or one beyond them (4) stays as written, and 12 is not read as 1. Roles other than general add
// one note line per present reference. The leading reference-number sentence is removed.
TEST(Img2ImgPrompt, MentionsAreRenumberedByThePresentReferences) {
  ReferenceRoles pose_role;
  pose_role.pose = "pose";
  ReferenceRoles general;
  ReferenceRoles scene_and_lineart;
  scene_and_lineart.hair = "scene";
  scene_and_lineart.pose = "lineart";
  const struct {
    std::string prompt;
    bool hair, pose;
    ReferenceRoles roles;
    std::string expected;
  } cases[] = {
      {"把图片3的姿势用在图片1身上", false, true, pose_role, "把参考图2的姿势用在参考图1身上\n\n参考图2：" + kPoseNote},
      {"图片2的发型给图片1", false, true, general, "图片2的发型给参考图1"},
      {"图片12号和图片1", true, true, general, "图片12号和参考图1"},
      {"图片1、图片2、图片3", true, true, general, "参考图1、参考图2、参考图3"},
      {"图片3图片2", true, false, general, "图片3参考图2"},
      {"图片4", true, true, general, "图片4"},
      {"a", true, true, scene_and_lineart,
       "a\n\n参考图2：" + std::string(*reference_role_note("scene")) + "\n参考图3：" +
           std::string(*reference_role_note("lineart"))},
      {"a", false, false, scene_and_lineart, "a"},
      {"参考图片编号：图片1=人物。请按这些编号理解提示词中的图片引用。 把图片1变成油画", false, false, general,
       "把参考图1变成油画"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reference_prompt(c.prompt, c.hair, c.pose, c.roles), c.expected) << c.prompt;
  }
}

}  // namespace
}  // namespace quorvel::backend::pipelines
