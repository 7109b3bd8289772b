// Records of library images: kinds by name and the settings read from the stored graph.
#include "backend/library/history_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "backend/library/thumbnail_key.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

using json = nlohmann::json;
using backend::testing::library_png;

// Fixed file status passed to every built record. Size becomes file_size, and the path, mtime_ns
// and size feed thumbnail_key to give the expected thumbnail_version. The created field is
// compared as a fixed local-time string, which is why the fixture pins the time zone.
const FileStatus kStatus{.dev = 1, .ino = 2, .size = 1234, .mtime_ns = 1'767'323'045'123'456'789LL};

// Builds a record through build_history_record the way a listing would, but from an in-memory
// 640x480 PngText instead of a file. The graph goes under the prompt keyword and the other two go
// under the tool and create settings keywords. A null argument leaves its chunk out entirely,
// while json::object() still writes an empty object chunk. The full path is always /out/ plus the
// name.
json record_of(const std::string& name, const json& graph, const json& tool = nullptr, const json& create = nullptr) {
  PngText png;
  png.width = 640;
  png.height = 480;
  if (!graph.is_null()) png.text["prompt"] = graph.dump();
  if (!tool.is_null()) png.text["quorvel_tool_settings"] = tool.dump();
  if (!create.is_null()) png.text["quorvel_create_settings"] = create.dump();
  // The text is parsed, so these tests compare values rather than key order; a built text that is
  // not valid JSON throws here instead of failing an assertion.
  return json::parse(build_history_record(name, "/out/" + name, kStatus, png));
}

// Shape of one graph entry, keyed by node id in the enclosing object. The tests below show that
// most fields are found by node id, and class_type decides only a few cases such as nodes 9020 and
// 317.
json node(const std::string& type, const json& inputs) { return {{"class_type", type}, {"inputs", inputs}}; }

// Upload names that the source links accept: a prefix, 32 hex digits and an extension. kUpload2 is
// the same pattern in upper case with another extension and is still accepted, while a plain name
// such as pose.png yields a null link.
const std::string kRecordUpload = "quorvel_0123456789abcdef0123456789abcdef.png";
const std::string kUpload2 = "QUORVEL_FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF.WEBP";

// Fixture for the record tests; it has no state of its own.
class HistoryRecord : public ::testing::Test {
 protected:
  // Pins the process time zone to UTC so the created field, expected as a fixed string, does not
  // depend on the machine. tzset makes the C library reread TZ after setenv.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// kind_by_name maps the file name alone to a kind. A bare counter name and a name with a family
// part both give create, and the expand kind is found even without a counter. is_excluded_name and
// named_kind are checked in the same test.
TEST_F(HistoryRecord, KindsByNameFirstMatchWins) {
  const std::pair<const char*, const char*> cases[] = {
      {"Quorvel_00001_.png", "create"},
      {"Quorvel_zimage_00001_.png", "create"},
      {"Quorvel_character_board_ab.png", "character_board"},
      {"Quorvel_background_removal_ab.png", "background_removal"},
      {"Quorvel_color_ab.png", "color"},
      {"Quorvel_img2img_00001_.png", "img2img"},
      {"Quorvel_restore_00001_.png", "restore"},
      {"Quorvel_upscale_00001_.png", "upscale"},
      {"Quorvel_retouch_00001_.png", "retouch"},
      {"Quorvel_outfit_00001_.png", "outfit"},
      {"Quorvel_head_swap_00001_.png", "head_swap"},
      {"Quorvel_body_swap_00001_.png", "body_swap"},
      {"Quorvel_expand_00001_.png", "expand"},
      {"Quorvel_expanded.png", "expand"},
      {"Quorvel_remove_00001_.png", "remove"},
      {"Quorvel_edit_00001_.png", "edit"},
      {"Quorvel_repaint_00001_.png", "repaint"},
  };
  // The streamed name labels the failing case, since the loop reports every mismatch rather than
  // stopping at the first.
  for (const auto& [name, kind] : cases) EXPECT_EQ(kind_by_name(name), kind) << name;
  // Only names carrying the extra test or benchmark part are excluded; the same restore kind with
  // a bare counter stays listed.
  EXPECT_TRUE(is_excluded_name("Quorvel_restore_test_1.png"));
  EXPECT_TRUE(is_excluded_name("Quorvel_z_benchmark_1.png"));
  EXPECT_FALSE(is_excluded_name("Quorvel_restore_1.png"));
  // named_kind returns an optional: a tool kind comes back as itself, create is not accepted as a
  // named kind, and a path-like value is refused.
  EXPECT_EQ(named_kind("outfit"), "outfit");
  EXPECT_FALSE(named_kind("create"));
  EXPECT_FALSE(named_kind("../x"));
}

// With no graph and no settings chunks, every derived field is null, options is an empty object
// and prompt is an empty string. The kind still comes from the name, and file_size,
// thumbnail_version, width and height come from the status and the PngText.
TEST_F(HistoryRecord, AnImageWithoutChunksIsListedByName) {
  const json expected = {
      {"settings", nullptr},
      {"tool_settings", nullptr},
      {"seed", nullptr},
      {"options", json::object()},
      {"expansion", nullptr},
      {"kind", "retouch"},
      {"file_size", 1234},
      {"thumbnail_version", thumbnail_key("/out/Quorvel_retouch_1_.png", kStatus.mtime_ns, kStatus.size)},
      {"filename", "Quorvel_retouch_1_.png"},
      {"url", "/api/image?filename=Quorvel_retouch_1_.png&subfolder=&type=output"},
      {"prompt", ""},
      {"source_url", nullptr},
      {"clothing_url", nullptr},
      {"width", 640},
      {"height", 480},
      {"created", "2026-01-02T03:04:05"},
  };
  // Passing nullptr as the graph omits the prompt chunk, so this covers the chunkless path rather
  // than an empty graph.
  EXPECT_EQ(record_of("Quorvel_retouch_1_.png", nullptr), expected);
}

// Trace of the create rebuild: node 500's value becomes prompt and 493 becomes negative. Node
// 498's aspect_ratio "9:16 (portrait)" is cut to "9:16" and its megapixels kept; 502 gives batch
// and 485 gives cfg. Node 490's seed 42 becomes the string "42" in settings but stays the number
// 42 at the top level. Node 9003 with scale 2 sets upscale true and upscale_scale 2, and the
// LoadImage at 425 gives source_url.
TEST_F(HistoryRecord, QwenCreateSettingsAreRebuiltFromTheGraph) {
  const json graph = {
      {"500", node("PrimitiveStringMultiline", {{"value", "a cat"}})},
      {"493", node("Neg", {{"negative_prompt", "blurry"}})},
      {"498", node("ResolutionSelector", {{"aspect_ratio", "9:16 (portrait)"}, {"megapixels", 2}})},
      {"502", node("Batch", {{"batch_size", 2}})},
      {"485", node("Cfg", {{"cfg", 4.5}})},
      {"490", node("KSampler", {{"seed", 42}})},
      {"9003", node("Up", {{"scale", 2}})},
      {"425", node("LoadImage", {{"image", kRecordUpload}})},
  };
  // A name with only a counter after the prefix is a create result, so its settings are rebuilt
  // from the graph.
  const json record = record_of("Quorvel_00003_.png", graph);
  // transparent is false because node 9011 is absent, and the model id appears although no node in
  // the graph names a model.
  const json settings = {{"model", "qwen_image_2_1"}, {"prompt", "a cat"}, {"negative", "blurry"}, {"ratio", "9:16"},
                         {"megapixels", 2},           {"batch", 2},        {"cfg", 4.5},          {"seed", "42"},
                         {"upscale", true},           {"upscale_scale", 2}, {"transparent", false}};
  EXPECT_EQ(record["settings"], settings);
  EXPECT_EQ(record["seed"], 42);
  // options is the display form of the settings. Here it holds only the upscale flag under its
  // label, with no model label, unlike the later family-named records.
  EXPECT_EQ(record["options"], json({{"高清放大", true}}));
  EXPECT_EQ(record["prompt"], "a cat");
  // source_url wraps the LoadImage file name in the source route's query.
  EXPECT_EQ(record["source_url"], "/api/source?filename=" + kRecordUpload);
  EXPECT_EQ(record["kind"], "create");
  // Create records lack the pose_url key entirely, unlike body swap records, where it is present
  // even when null.
  EXPECT_FALSE(record.contains("pose_url"));

  // A transparent run keeps the user's own text (node 9011); SeedVR2 gives the scale of 9019.
  json transparent = graph;
  // Node 9011 replaces node 500's text as the prompt, and its presence turns transparent on.
  transparent["9011"] = node("PrimitiveStringMultiline", {{"value", "猫"}});
  // Node 9020 has empty inputs, so only its class type matters. Yet it moves the scale source from
  // 9003 (2) to 9019's b (4).
  transparent["9020"] = node("SeedVR2VideoUpscaler", json::object());
  transparent["9019"] = node("Math", {{"b", 4}});
  const json t = record_of("Quorvel_00004_.png", transparent);
  EXPECT_EQ(t["settings"]["prompt"], "猫");
  EXPECT_EQ(t["settings"]["transparent"], true);
  EXPECT_EQ(t["settings"]["upscale_scale"], 4);
}

// These tools take a person and a second image. The current outfit layout uses nodes 172 and 223
// for the two uploads, 116 for the prompt and 70 for the seed. Older head swap and outfit layouts
// use other ids that must still be recognised.
TEST_F(HistoryRecord, TwoImageResultsUseCurrentOrLegacyIds) {
  // Outfit: the prompt comes from the instruction writer (a link), so it is empty.
  const json outfit = record_of("Quorvel_outfit_00001_.png",
                                {{"172", node("LoadImage", {{"image", kRecordUpload}})},
                                 {"223", node("LoadImage", {{"image", kUpload2}})},
                                 {"116", node("Writer", {{"prompt", json::array({"300", 0})}})},
                                 {"70", node("KSampler", {{"seed", 7}})}},
                                {{"extra_prompt", ""}, {"seed", 7}});
  EXPECT_EQ(outfit["prompt"], "");
  EXPECT_EQ(outfit["seed"], 7);
  // The first upload becomes source_url and the second becomes clothing_url; the upper-case .WEBP
  // name is accepted as an upload.
  EXPECT_EQ(outfit["source_url"], "/api/source?filename=" + kRecordUpload);
  EXPECT_EQ(outfit["clothing_url"], "/api/source?filename=" + kUpload2);
  // A tool settings chunk is stored as given, including an empty extra_prompt.
  EXPECT_EQ(outfit["tool_settings"], json({{"extra_prompt", ""}, {"seed", 7}}));

  // There is no tool chunk here: nodes 29 and 30 give the two links, 11 the prompt and 34 the
  // seed.
  const json legacy = record_of("Quorvel_head_swap_00001_.png",
                                {{"29", node("LoadImage", {{"image", kRecordUpload}})},
                                 {"30", node("LoadImage", {{"image", kUpload2}})},
                                 {"11", node("Text", {{"prompt", "短发"}})},
                                 {"34", node("KSampler", {{"seed", 99}})}});
  EXPECT_EQ(legacy["prompt"], "短发");
  EXPECT_EQ(legacy["seed"], 99);
  EXPECT_EQ(legacy["source_url"], "/api/source?filename=" + kRecordUpload);
  EXPECT_EQ(legacy["clothing_url"], "/api/source?filename=" + kUpload2);

  // The older outfit layout has a single upload at 607, the prompt at 623 and the seed at 622.
  const json legacy_outfit = record_of("Quorvel_outfit_00002_.png", {{"607", node("LoadImage", {{"image", kRecordUpload}})},
                                                                    {"623", node("Text", {{"prompt", "红裙"}})},
                                                                    {"622", node("KSampler", {{"seed", 5}})}});
  EXPECT_EQ(legacy_outfit["prompt"], "红裙");
  EXPECT_EQ(legacy_outfit["seed"], 5);
}

// Upscale and restore settings are inferred from the graph when there is no tool chunk, and
// defaults fill in when the graph is empty.
TEST_F(HistoryRecord, UpscaleAndRestoreSettingsAreInferred) {
  // A null tool means no tool chunk, while an empty object graph still writes an empty graph
  // chunk.
  struct Case {
    std::string name;
    json graph, tool, expected;
  };
  // Upscale cases: a 9019 node with b 4 beside node 9 gives scale 4 in realism mode. Node 9003
  // with scale 4 gives the other mode, and an empty graph defaults to scale 2 in that mode. The
  // fourth case's stored mode comes back changed while its scale is kept. Restore cases: node
  // 616's denoise 0.42 reads as strength 0.8 and 0.21 as 0.4, a 9026 node gives 0.0, an empty
  // graph gives 0.8, and a stored restore chunk is kept unchanged.
  const Case cases[] = {
      {"Quorvel_upscale_1_.png", {{"9", node("X", json::object())}, {"9019", node("M", {{"b", 4}})}}, nullptr,
       {{"upscale_scale", 4}, {"upscale_mode", "realism"}}},
      {"Quorvel_upscale_2_.png", {{"9003", node("U", {{"scale", 4}})}}, nullptr,
       {{"upscale_scale", 4}, {"upscale_mode", "seedvr2"}}},
      {"Quorvel_upscale_3_.png", json::object(), nullptr, {{"upscale_scale", 2}, {"upscale_mode", "seedvr2"}}},
      {"Quorvel_upscale_4_.png", json::object(), {{"upscale_scale", 2}, {"upscale_mode", "vosr2"}},
       {{"upscale_scale", 2}, {"upscale_mode", "seedvr2"}}},
      {"Quorvel_restore_1_.png", {{"616", node("K", {{"denoise", 0.42}})}}, nullptr, {{"restore_strength", 0.8}}},
      {"Quorvel_restore_2_.png", {{"616", node("K", {{"denoise", 0.21}})}}, nullptr, {{"restore_strength", 0.4}}},
      {"Quorvel_restore_3_.png", {{"9026", node("K", json::object())}}, nullptr, {{"restore_strength", 0.0}}},
      {"Quorvel_restore_4_.png", json::object(), nullptr, {{"restore_strength", 0.8}}},
      {"Quorvel_restore_5_.png", json::object(), {{"restore_strength", 0.3}, {"seed", 1}},
       {{"restore_strength", 0.3}, {"seed", 1}}},
  };
  // Neither tool has a text prompt, so every case also expects an empty prompt.
  for (const Case& c : cases) {
    const json record = record_of(c.name, c.graph, c.tool);
    EXPECT_EQ(record["tool_settings"], c.expected) << c.name;
    EXPECT_EQ(record["prompt"], "") << c.name;
  }
  // Restore takes its source image from node 601.
  const json source = record_of("Quorvel_restore_6_.png", {{"601", node("LoadImage", {{"image", kRecordUpload}})}});
  EXPECT_EQ(source["source_url"], "/api/source?filename=" + kRecordUpload);
}

// Retouch has its own ids: 13 for the text, 14 for the upload and 9 for the seed.
TEST_F(HistoryRecord, RetouchReadsItsOwnNodes) {
  const json record = record_of("Quorvel_retouch_1_.png", {{"13", node("T", {{"text", "磨皮"}})},
                                                          {"14", node("LoadImage", {{"image", kRecordUpload}})},
                                                          {"9", node("K", {{"seed", 3}})}});
  EXPECT_EQ(record["prompt"], "磨皮");
  EXPECT_EQ(record["seed"], 3);
  EXPECT_EQ(record["source_url"], "/api/source?filename=" + kRecordUpload);
}

// Version 2 of body swap is detected from node 317's class type. Nodes 209, 204 and 203 are the
// person, clothing and pose uploads. Node 22's capitalised Text input is the prompt, 321 is the
// seed and 9003 is the upscale. Node 39 gives the ratio and megapixels from its non-English keys.
TEST_F(HistoryRecord, BodySwapVersionTwoIsRebuilt) {
  const json graph = {
      {"317", node("TextEncodeQwenImage21DV", json::object())},
      {"209", node("LoadImage", {{"image", kRecordUpload}})},
      {"204", node("LoadImage", {{"image", kUpload2}})},
      {"203", node("LoadImage", {{"image", "pose.png"}})},
      {"22", node("Text", {{"Text", "换装"}})},
      {"321", node("K", {{"seed", 11}})},
      {"9003", node("TESpeedVOSR2Image", {{"scale", 2}})},
      {"39", node("Size", {{"比例", "1:1"}, {"百万像素", 2}})},
  };
  // The tool chunk adds extra_prompt and batch, which appear in the rebuilt settings beside the
  // graph values.
  const json record = record_of("Quorvel_body_swap_1_.png", graph, {{"extra_prompt", "覆盖"}, {"batch", 1}});
  // Besides the values read from the graph, the rebuilt settings carry seed_random true, a
  // size_mode label and the fixed pixel fields shown. The comparison is exact, so all fifteen keys
  // must stay.
  const json expected = {{"body_swap_version", 2}, {"extra_prompt", "覆盖"}, {"seed", 11},        {"seed_random", true},
                         {"upscale", true},        {"upscale_scale", 2},    {"aspect_ratio", "1:1"}, {"size_mode", "总像素"},
                         {"megapixels", 2},        {"size_pixels", 1536},   {"min_edge", 1024},     {"max_edge", 1536},
                         {"width", 1024},          {"height", 1536},        {"batch", 1}};
  EXPECT_EQ(record["tool_settings"], expected);
  EXPECT_EQ(record["prompt"], "换装");
  EXPECT_EQ(record["seed"], 11);
  EXPECT_EQ(record["source_url"], "/api/source?filename=" + kRecordUpload);
  EXPECT_EQ(record["clothing_url"], "/api/source?filename=" + kUpload2);
  EXPECT_EQ(record["pose_url"], nullptr);  // not an upload name
  // hair_url is also present and null, though this graph has no hair upload.
  EXPECT_EQ(record["hair_url"], nullptr);

  // An earlier body swap: nodes 470 and 475, stored settings as they are.
  const json older = record_of("Quorvel_body_swap_2_.png",
                               {{"470", node("LoadImage", {{"image", kRecordUpload}})}, {"496", node("T", {{"prompt", "p"}})}},
                               {{"seed", 1}});
  // Without node 317, the tool chunk is kept exactly as stored and nothing is rebuilt from the
  // graph.
  EXPECT_EQ(older["tool_settings"], json({{"seed", 1}}));
  EXPECT_EQ(older["prompt"], "p");
  // Even the older layout's record has the pose_url key.
  EXPECT_TRUE(older.contains("pose_url"));
}

// A create settings chunk with source_page character turns a create result into character_part.
// The chunk is then kept as the settings instead of being rebuilt.
TEST_F(HistoryRecord, CreateFamilyAndCharacterParts) {
  const json settings = {{"prompt", "山"}, {"model", "z_image_turbo"}, {"seed", "8"}, {"source_page", "character"}};
  // The top-level seed 8 is a number although the chunk holds it as the string "8". A node at 78
  // turns the upscale option on, and the model label in options follows the name's family part.
  const json z = record_of("Quorvel_zimage_00001_.png", {{"3", node("K", {{"seed", 8}})}, {"78", node("U", json::object())}},
                           nullptr, settings);
  EXPECT_EQ(z["settings"], settings);
  EXPECT_EQ(z["kind"], "character_part");
  EXPECT_EQ(z["seed"], 8);
  EXPECT_EQ(z["prompt"], "山");
  EXPECT_EQ(z["options"], json({{"高清放大", true}, {"模型", "Z-Image Turbo"}}));

  // Without the settings chunk: the prompt and steps from the graph.
  const json flux = record_of("Quorvel_flux_00001_.png", {{"13", node("T", {{"text", "河"}})}, {"21", node("N", {{"noise_seed", 5}})}});
  EXPECT_EQ(flux["settings"], json({{"model", "flux2_klein"}, {"prompt", "河"}, {"steps", 4}}));
  EXPECT_EQ(flux["seed"], 5);
  EXPECT_EQ(flux["options"], json({{"高清放大", false}, {"模型", "FLUX.2 Klein 9B"}}));
  EXPECT_EQ(flux["kind"], "create");
  // This family reads its prompt from node 106 and defaults to 25 steps.
  const json moss = record_of("Quorvel_moss_00001_.png", {{"106", node("T", {{"text", "云"}})}});
  EXPECT_EQ(moss["settings"], json({{"model", "moss_image"}, {"prompt", "云"}, {"steps", 25}}));
  // Here node 13 is the sampler, giving noise_seed and steps, and node 4 is the text, so the same
  // id 13 means different things per family.
  const json photo = record_of("Quorvel_zimage_00002_.png", {{"13", node("S", {{"noise_seed", 6}, {"steps", 12}})},
                                                             {"4", node("T", {{"text", "人像"}})}});
  EXPECT_EQ(photo["settings"], json({{"model", "z_image_turbo"}, {"prompt", "人像"}, {"steps", 12}}));
  EXPECT_EQ(photo["seed"], 6);

  // An img2img result with a character source_page is also a character part. The graph is empty,
  // so everything comes from the tool chunk: reference_sources gives person to source_url and hair
  // to hair_url, and extra_prompt and seed give prompt and seed.
  const json img2img = record_of(
      "Quorvel_img2img_00001_.png", json::object(),
      {{"extra_prompt", "站立"}, {"seed", 12}, {"source_page", "character"},
       {"reference_sources", {{"person", kRecordUpload}, {"hair", kUpload2}}}});
  EXPECT_EQ(img2img["kind"], "character_part");
  EXPECT_EQ(img2img["seed"], 12);
  EXPECT_EQ(img2img["prompt"], "站立");
  EXPECT_EQ(img2img["source_url"], "/api/source?filename=" + kRecordUpload);
  EXPECT_EQ(img2img["hair_url"], "/api/source?filename=" + kUpload2);
  EXPECT_EQ(img2img["pose_url"], nullptr);
  EXPECT_EQ(img2img["clothing_url"], nullptr);
}

// Expand reads the canvas margins from node 338's non-English keys into expansion, the prompt from
// 352, the upload from 339 and the seed from 357. settings stays null because this is not a create
// result.
TEST_F(HistoryRecord, ExpansionAndOtherToolOutputs) {
  const json record = record_of("Quorvel_expand_00001_.png",
                                {{"338", node("Canvas", {{"左", 10}, {"右", 20}, {"上", 0}, {"下", 30}})},
                                 {"352", node("P", {{"value", "海"}})},
                                 {"339", node("LoadImage", {{"image", kRecordUpload}})},
                                 {"357", node("K", {{"seed", 4}})}});
  EXPECT_EQ(record["expansion"], json({{"left", 10}, {"right", 20}, {"top", 0}, {"bottom", 30}}));
  EXPECT_EQ(record["prompt"], "海");
  EXPECT_EQ(record["seed"], 4);
  EXPECT_EQ(record["source_url"], "/api/source?filename=" + kRecordUpload);
  EXPECT_EQ(record["settings"], nullptr);
}

// history_record reads the file itself, taking chunks and size from the PNG. It returns an empty
// optional when the bytes are not a PNG.
TEST_F(HistoryRecord, ReadsAFileAndRefusesANonPng) {
  quorvel::test::TempDir dir;
  // Node 500 has no class_type, yet its value still becomes the prompt.
  backend::testing::put_image(dir / "Quorvel_1_.png", library_png({{"prompt", R"({"500":{"inputs":{"value":"x"}}})"}}, 9, 8));
  const auto status = status_nofollow(dir / "Quorvel_1_.png");
  const auto text = history_record(dir / "Quorvel_1_.png", *status);
  ASSERT_TRUE(text);
  const json record = json::parse(*text);
  EXPECT_EQ(record["prompt"], "x");
  // The width comes from the PNG written here (9 by 8), not from any chunk.
  EXPECT_EQ(record["width"], 9);
  quorvel::test::write_file(dir / "Quorvel_2_.png", "not a png");
  EXPECT_FALSE(history_record(dir / "Quorvel_2_.png", *status_nofollow(dir / "Quorvel_2_.png")));
}

}  // namespace
}  // namespace quorvel::backend::assets

namespace quorvel::backend::assets {
namespace {

// The record's exact text matters: it is stored in the index file and served as it is, so a
// change of the way it is built must not change a byte. Chunks are read from PNG bytes (tEXt
// holds Latin-1) the way a listing reads them.
using backend::testing::TextChunks;

// Compares the whole record text byte for byte, so key order, number spelling and escaping are all
// pinned. Each case builds a 6x5 PNG and reads back only the three known chunks.
TEST_F(HistoryRecord, RecordTextIsExact) {
  // Node 8 holds 01, which is not valid JSON. The record never reads node 8, so node 27's text and
  // node 3's seed are still used.
  const std::string bench_graph =
      R"({"11": {"class_type": "ModelSamplingAuraFlow", "inputs": {"model": ["28", 0], "shift": 3}}, )"
      R"("27": {"class_type": "CLIPTextEncode", "inputs": {"clip": ["30", 0], "text": "\u4e00\u53ea\u732b"}}, )"
      R"("3": {"class_type": "KSampler", "inputs": {"cfg": 1.5, "seed": 803842416242639, "steps": 8}}, )"
      R"("8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "odd": 01}}, )"
      R"("9": {"class_type": "SaveImage", "inputs": {"filename_prefix": "Quorvel_zimage"}}})";
  // The expected settings keep this chunk's key order and turn its escapes into UTF-8 text, so
  // settings are not sorted.
  const std::string bench_settings =
      R"({"prompt": "\u4e00\u53ea\u732b \"q\"", "ratio": "3:4", "megapixels": 2, "seed": "803842416242639", )"
      R"("cfg": 1.25, "negative": "", "upscale": false, "upscale_scale": 4})";
  struct Case {
    std::string name;
    TextChunks chunks;
    std::string expected;
  };
  // The integer seed 803842416242639 stays exact, and a seed written as 2.5e3 comes out as 2500.0.
  // A damaged node that is read (490 holding 01) drops the whole graph, so settings, seed and
  // prompt fall back. A repeated node keeps its last value, a node that is the number 5 leaves
  // seed and batch null, and "3:4" followed by more text is cut to "3:4". In the last case only
  // upscale_mode changes in the tool chunk; 2.0 and the nested object are kept.
  const std::vector<Case> cases = {
      // A picture as a text-to-image job writes it; a damaged node nobody reads is passed over.
      {"Quorvel_zimage_00007_.png", {{"prompt", bench_graph}, {"quorvel_create_settings", bench_settings}},
       R"r({"settings":{"prompt":"一只猫 \"q\"","ratio":"3:4","megapixels":2,"seed":"803842416242639","cfg":1.25,"negative":"","upscale":false,"upscale_scale":4},"tool_settings":null,"seed":803842416242639,"options":{"高清放大":false,"模型":"Z-Image Turbo"},"expansion":null,"kind":"create","file_size":1234,"thumbnail_version":"3ea517128ab24ba6080647d594f31def10637b6afc1d0ba6033605339f77f241","filename":"Quorvel_zimage_00007_.png","url":"/api/image?filename=Quorvel_zimage_00007_.png&subfolder=&type=output","prompt":"一只猫 \"q\"","source_url":null,"clothing_url":null,"width":6,"height":5,"created":"2026-01-02T03:04:05"})r"},
      // Latin-1 bytes in tEXt become UTF-8.
      {"Quorvel_zimage_00008_.png",
       {{"prompt", "{\"27\": {\"inputs\": {\"text\": \"caf\xe9\"}}, \"3\": {\"inputs\": {\"seed\": 2.5e3}}}"},
        {"quorvel_create_settings", "{\"prompt\": \"\xb5m \xe9t\xe9\", \"seed\": 7}"}},
       R"r({"settings":{"prompt":"µm été","seed":7},"tool_settings":null,"seed":2500.0,"options":{"高清放大":false,"模型":"Z-Image Turbo"},"expansion":null,"kind":"create","file_size":1234,"thumbnail_version":"36882fb4c787d9982d1466834ab991c33961b7038c08d29f841c794d5d9e633d","filename":"Quorvel_zimage_00008_.png","url":"/api/image?filename=Quorvel_zimage_00008_.png&subfolder=&type=output","prompt":"µm été","source_url":null,"clothing_url":null,"width":6,"height":5,"created":"2026-01-02T03:04:05"})r"},
      // A damaged node that is read empties the graph.
      {"Quorvel_00001_.png", {{"prompt", R"({"500": {"inputs": {"value": "x"}}, "490": {"inputs": {"seed": 01}}})"}},
       R"r({"settings":null,"tool_settings":null,"seed":null,"options":{},"expansion":null,"kind":"create","file_size":1234,"thumbnail_version":"1329cd160177fd52b121f1b0d3e8e4c07b03a2beea6da43c680566724e672218","filename":"Quorvel_00001_.png","url":"/api/image?filename=Quorvel_00001_.png&subfolder=&type=output","prompt":"","source_url":null,"clothing_url":null,"width":6,"height":5,"created":"2026-01-02T03:04:05"})r"},
      // A later duplicate wins; a node that is not an object is absent.
      {"Quorvel_00002_.png",
       {{"prompt", R"({"500": {"inputs": {"value": "first"}}, "500": {"inputs": {"value": "second"}}, "490": 5, )"
                   R"("498": {"inputs": {"aspect_ratio": "3:4 \u7ad6 x", "megapixels": 1.5}}, "485": {"inputs": {"cfg": 2.5}}})"}},
       R"r({"settings":{"model":"qwen_image_2_1","prompt":"second","negative":"","ratio":"3:4","megapixels":1.5,"batch":null,"cfg":2.5,"seed":null,"upscale":false,"upscale_scale":4,"transparent":false},"tool_settings":null,"seed":null,"options":{"高清放大":false},"expansion":null,"kind":"create","file_size":1234,"thumbnail_version":"ca74ae6741a55041b5a2550a28b8f7e870f807c735ad54ca8cede432b902e009","filename":"Quorvel_00002_.png","url":"/api/image?filename=Quorvel_00002_.png&subfolder=&type=output","prompt":"second","source_url":null,"clothing_url":null,"width":6,"height":5,"created":"2026-01-02T03:04:05"})r"},
      {"Quorvel_upscale_00003_.png",
       {{"prompt", R"({"14": {"inputs": {"image": "quorvel_0123456789abcdef0123456789abcdef.png"}}, "9003": {"inputs": {"scale": 4}}})"},
        {"quorvel_tool_settings", R"({"upscale_mode": "vosr2", "z": [1, 2.0, null], "a": {"b": "\u00e9"}})"}},
       R"r({"settings":null,"tool_settings":{"upscale_mode":"seedvr2","z":[1,2.0,null],"a":{"b":"é"}},"seed":null,"options":{},"expansion":null,"kind":"upscale","file_size":1234,"thumbnail_version":"4da922e3ecd03ad5bd59ac22933a4c89ac06eabd688df06e30fc4c606eeef33d","filename":"Quorvel_upscale_00003_.png","url":"/api/image?filename=Quorvel_upscale_00003_.png&subfolder=&type=output","prompt":"","source_url":"/api/source?filename=quorvel_0123456789abcdef0123456789abcdef.png","clothing_url":null,"width":6,"height":5,"created":"2026-01-02T03:04:05"})r"},
  };
  for (const auto& c : cases) {
    // read_png_text_bytes parses the PNG bytes and keeps only the listed chunk keywords; the
    // second case shows its Latin-1 tEXt bytes arriving as UTF-8.
    const auto png = read_png_text_bytes(library_png(c.chunks, 6, 5), {kGraphChunk, kCreateSettingsChunk, kToolSettingsChunk});
    ASSERT_TRUE(png) << c.name;
    // Comparing strings rather than parsed values is what makes this test catch any change in the
    // built text.
    EXPECT_EQ(build_history_record(c.name, "/out/" + c.name, kStatus, *png), c.expected) << c.name;
  }
}

// Only the inputs a record needs are read from a node's text; they must read as a parser
// reads the node: of repeated names the last counts, and escaped names are the same names.
TEST_F(HistoryRecord, NodeInputsReadAsParsed) {
  // Node 317 repeats class_type, and the later value gives body swap version 2. Node 321 repeats
  // inputs and then repeats seed under an escaped spelling, so the last value, 3, is the seed. In
  // node 22 the second inputs key is itself escaped, and its last Text, d, wins. Node 39's inputs
  // is a number.
  const std::string graph =
      R"({"317": {"class_type": "X", "inputs": {}, "class_type": "TextEncodeQwenImage21DV"}, )"
      R"("321": {"inputs": {"seed": 1}, "inputs": {"seed": 2, "s\u0065ed": 3}}, )"
      R"("22": {"inputs": {"Text": "a"}, "\u0069nputs": {"Text": "b\"c", "Text": "d"}}, "39": {"inputs": 5}})";
  // Only the graph chunk is read, and the default image size plays no part in the checks.
  const auto png = read_png_text_bytes(library_png({{"prompt", graph}}), {kGraphChunk});
  ASSERT_TRUE(png);
  // The body swap name selects the layout whose ids 317, 321, 22 and 39 are exercised.
  const json record = json::parse(build_history_record("Quorvel_body_swap_1_.png", "/out/x", kStatus, *png));
  EXPECT_EQ(record["tool_settings"]["body_swap_version"], 2);
  EXPECT_EQ(record["seed"], 3);
  EXPECT_EQ(record["prompt"], "d");
  EXPECT_EQ(record["tool_settings"]["aspect_ratio"], "3:4");  // inputs that are not an object hold nothing
}

}  // namespace
}  // namespace quorvel::backend::assets
