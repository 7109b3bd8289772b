/*
 * Tests that the settings-record builders for each generation model and each tool route produce
 * exactly the expected JSON text, and that two helpers give the expected numbers: the photography
 * output size and the hundredths rounding of a strength. Each case table pairs a built Record with
 * its expected dump, and the two are compared as strings. Any change in member order, number
 * spelling such as 2 against 2.0, or a null against an absent member fails the test.
 */
#include "backend/pipelines/settings_records.h"

#include <gtest/gtest.h>

namespace quorvel::backend::pipelines {
namespace {

// Each record is compared as written text: key order, number spelling and value kinds are
// what the engine stores in the image and what the asset library reads back.
TEST(SettingsRecords, CreateSettingsPerModel) {
  // A nested region list shared by the moss case with a layout; it must come back as an object
  // inside the record, while the case without a layout dumps "layout":null.
  const Record layout = {{"regions", {{{"label", "text"}, {"caption", "店名"}}}}};
  // The name is printed beside a failing comparison, so a broken case can be found among the seven
  // model records.
  const struct {
    std::string name;
    // Built by the settings function under test. The numbers show the spelling each builder
    // chooses: qwen's megapixels 2 and cfg 1 dump as 2.0 and 1.0, while z-image and moss keep
    // megapixels as given, including text such as "2".
    Record record;
    // The expected dump. "source_page":"character" appears only in the cases built with the
    // character-studio flag set, and then it is the last member.
    std::string text;
  } cases[] = {
      {"qwen", qwen_image_settings({"雨夜的街", " blurry ", "9:16", 2, 3, 4.5, "7", true, 2, true, false}),
       R"({"model":"qwen_image_2_1","prompt":"雨夜的街","negative":" blurry ","ratio":"9:16","megapixels":2.0,)"
       R"("batch":3,"cfg":4.5,"seed":"7","upscale":true,"upscale_scale":2,"transparent":true})"},
      {"qwen from the character studio", qwen_image_settings({"p", "", "1:1", 1.5, 1, 1, "1", false, 4, false, true}),
       R"({"model":"qwen_image_2_1","prompt":"p","negative":"","ratio":"1:1","megapixels":1.5,"batch":1,"cfg":1.0,)"
       R"("seed":"1","upscale":false,"upscale_scale":4,"transparent":false,"source_page":"character"})"},
      // Values as sent: an untrimmed prompt, megapixels and batch as texts, the scale absent (4).
      {"z-image", z_image_settings({"  雨夜 ", "3:4", "2", "1", true, "1125899906842624", 20, true, 4, false}),
       R"({"prompt":"  雨夜 ","ratio":"3:4","megapixels":"2","batch":"1","model":"z_image_turbo",)"
       R"("photography_style":false,"enhance":true,"seed":"1125899906842624","steps":20,"cfg":1,"negative":"",)"
       R"("transparent":false,"upscale":true,"upscale_scale":4})"},
      {"photography", photography_settings({"人像", "9:16", {1080, 1920}, "42", false}),
       R"({"model":"z_image_turbo","photography_style":true,"enhance":false,"prompt":"人像","ratio":"9:16",)"
       R"("megapixels":2.0,"batch":1,"photo_size":[1080,1920],"seed":"42","steps":12,"cfg":2.1,"negative":"",)"
       R"("transparent":false,"upscale":true,"output_size":[3072,5632],"photography_workflow_version":7})"},
      {"flux", flux_settings({true, "猫", "16:9", 8, 4, "5", false, 2, false}),
       R"({"model":"flux2_klein","enhance":true,"prompt":"猫","negative":"","ratio":"16:9","megapixels":8.0,)"
       R"("batch":4,"seed":"5","upscale":false,"upscale_scale":2,"transparent":false})"},
      {"moss without layout", moss_settings({"海报", nullptr, "1:1", 2, 1, false, "9", nullptr, false, 4, false}),
       R"({"prompt":"海报","negative":null,"ratio":"1:1","megapixels":2,"batch":1,"model":"moss_image",)"
       R"("enhance":false,"seed":"9","steps":25,"cfg":3,"transparent":false,"layout":null,"upscale":false,)"
       R"("upscale_scale":4})"},
      {"moss with layout", moss_settings({"", " 旧 ", "3:4", "2.5", 2, false, "9", layout, true, 2, true}),
       R"({"prompt":"","negative":" 旧 ","ratio":"3:4","megapixels":"2.5","batch":2,"model":"moss_image",)"
       R"("enhance":false,"seed":"9","steps":25,"cfg":3,"transparent":false,)"
       R"("layout":{"regions":[{"label":"text","caption":"店名"}]},"upscale":true,"upscale_scale":2,)"
       R"("source_page":"character"})"},
  };
  // dump() serialises with no spacing, so the expected texts are written the same way, with no
  // spaces between members.
  for (const auto& c : cases) EXPECT_EQ(c.record.dump(), c.text) << c.name;
}

// Every expected size is three times the photo side, rounded down to a multiple of 256. For
// example, 1080 becomes 3240, and 3240 / 256 = 12.65 gives 12 * 256 = 3072. Likewise 1920 becomes
// 5760, which gives 22 * 256 = 5632.
TEST(SettingsRecords, PhotographyOutputSizeRoundsDownTo256) {
  const struct {
    // The pairs include sides whose triple is already a multiple of 256 (1280 gives 3840, 3072
    // gives 9216), so those must pass through unchanged.
    std::array<int, 2> photo, output;
  } cases[] = {
      {{1280, 1280}, {3840, 3840}}, {{1080, 1920}, {3072, 5632}}, {{2016, 864}, {5888, 2560}},
      {{384, 3072}, {1024, 9216}},  {{1152, 1536}, {3328, 4608}},
  };
  // std::array equality compares both sides, so a swapped width and height fails too.
  for (const auto& c : cases) EXPECT_EQ(photography_output_size(c.photo), c.output);
}

TEST(SettingsRecords, ToolSettingsPerRoute) {
  // Only the fields below are set. The expected dump also carries body_swap_version 2, seed_random
  // true, enhance false and a hair role of "general", which come from the record's defaults or
  // from img2img_settings itself.
  Img2ImgRecord img2img;
  img2img.extra_prompt = "换个背景";
  img2img.seed = "123";
  img2img.upscale = true;
  img2img.upscale_scale = 2;
  img2img.aspect_ratio = "原始比例";
  img2img.size_mode = "总像素";
  img2img.megapixels = 3;
  img2img.size_pixels = 1536;
  img2img.min_edge = 1024;
  img2img.max_edge = 1536;
  img2img.width = 1024;
  img2img.height = 1536;
  img2img.batch = 2;
  // Written under reference_roles.pose, next to the hair role that this test never sets.
  img2img.pose_role = "pose";
  // The two source names go into reference_sources under "person" and "pose", in that order.
  img2img.person_source = "quorvel_0123456789abcdef0123456789abcdef.png";
  img2img.pose_source = "quorvel_fedcba9876543210fedcba9876543210.jpg";
  // Adds "source_page":"character" as the last member of the img2img record.
  img2img.from_character = true;

  // The retouch output size is the source size times the scale only when upscaling (1000x800 at 2
  // becomes 2000x1600), and it stays 1000x800 otherwise, even with scale 4. The legacy restore
  // value 0.21 / 0.525 is written as 0.4. An empty repaint blanks the prompt and drops the
  // negative altogether.
  const struct {
    std::string name;
    Record record;
    std::string text;
  } cases[] = {
      {"retouch, upscaled", retouch_settings("提亮", true, 2, 1000, 800),
       R"({"prompt":"提亮","upscale":true,"upscale_scale":2,"output_size":[2000,1600]})"},
      {"retouch", retouch_settings("提亮", false, 4, 1000, 800),
       R"({"prompt":"提亮","upscale":false,"upscale_scale":4,"output_size":[1000,800]})"},
      {"restore, none", restore_settings(0, "77"), R"({"restore_strength":0.0,"seed":"77"})"},
      {"restore, full", restore_settings(1, "77"), R"({"restore_strength":1.0,"seed":"77"})"},
      {"restore, legacy", restore_settings(0.21 / 0.525, "77"), R"({"restore_strength":0.4,"seed":"77"})"},
      {"upscale", upscale_settings(4, "seedvr2", false), R"({"upscale_scale":4,"upscale_mode":"seedvr2"})"},
      {"upscale from the character studio", upscale_settings(2, "realism", true),
       R"({"upscale_scale":2,"upscale_mode":"realism","source_page":"character"})"},
      {"img2img", img2img_settings(img2img),
       R"({"body_swap_version":2,"extra_prompt":"换个背景","seed":"123","seed_random":true,"upscale":true,)"
       R"("upscale_scale":2,"aspect_ratio":"原始比例","size_mode":"总像素","megapixels":3,"size_pixels":1536,)"
       R"("min_edge":1024,"max_edge":1536,"width":1024,"height":1536,"enhance":false,"batch":2,)"
       R"("reference_roles":{"hair":"general","pose":"pose"},)"
       R"("reference_sources":{"person":"quorvel_0123456789abcdef0123456789abcdef.png",)"
       R"("pose":"quorvel_fedcba9876543210fedcba9876543210.jpg"},"source_page":"character"})"},
      {"outfit and head swap", swap_settings("", "5", false, 4),
       R"({"extra_prompt":"","seed":"5","seed_random":true,"upscale":false,"upscale_scale":4})"},
      {"expand", expand_settings({300, 0, 10, 0, "海边", 2048, 1.5, 0, "8"}),
       R"({"left":300,"right":0,"top":10,"bottom":0,"prompt":"海边","max_edge":2048,"strength":1.5,)"
       R"("feather":0,"seed":"8"})"},
      {"remove", remove_settings("3"), R"({"seed":"3"})"},
      {"edit", edit_settings({"换成红色", "模糊", 1, 0.7, true, 2, "4"}),
       R"({"prompt":"换成红色","negative":"模糊","quality":1.0,"strength":0.7,"upscale":true,"upscale_scale":2,)"
       R"("seed":"4"})"},
      {"repaint", repaint_settings({"一只猫", "狗", 1024, 30, 0, false, "6"}),
       R"({"prompt":"一只猫","negative":"狗","max_edge":1024,"feather":30,"strength":0.0,"empty_remove":false,)"
       R"("seed":"6"})"},
      {"empty repaint", repaint_settings({"ignored", "ignored", 1536, 8, 0.7, true, "6"}),
       R"({"prompt":"","max_edge":1536,"feather":8,"strength":0.7,"empty_remove":true,"seed":"6"})"},
  };
  // The same text comparison as for the model records, with the case name shown on a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.record.dump(), c.text) << c.name;
}

// The cases 0.125 and 0.375 are exact in binary, so they are true ties: 0.125 goes down to the
// even 0.12 and 0.375 goes up to the even 0.38. The value 0.2 / 0.525 = 0.38095... rounds to 0.38,
// and 0.525 / 0.525 gives exactly 1.
TEST(SettingsRecords, StrengthRoundsToHundredthsHalfToEven) {
  const struct {
    double in, out;
  } cases[] = {{0.125, 0.12}, {0.375, 0.38}, {0.4, 0.4}, {0.404, 0.4}, {0.406, 0.41}, {0, 0}, {1, 1},
               {0.2 / 0.525, 0.38}, {0.525 / 0.525, 1}};
  // EXPECT_DOUBLE_EQ allows a few units in the last place, so 0.12 is matched against the nearest
  // double and not against an exact decimal.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_to_hundredths(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvel::backend::pipelines
