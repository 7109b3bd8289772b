// The model inventory: references of the shipped templates, the locator, companions, totals.
#include "backend/models/model_inventory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include "test_support.h"

namespace quorvel::backend::models {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

std::string join(const std::vector<std::string>& values) {
  std::string text;
  for (const auto& v : values) text += (text.empty() ? "" : ", ") + v;
  return text.empty() ? "-" : text;
}

// The inventory of the shipped templates, in order.
struct GoldenRow {
  const char* name;
  const char* category;
  const char* folders;
  const char* required;
  const char* optional;
};
constexpr const char* kSeedVr2Optional =
    "photography_original, text_to_image, z_image_turbo, flux_klein, moss_image, img2img, edit, retouch, head_swap, outfit";
const GoldenRow kGolden[] = {
    {"qwen_image\\qwen3vl_8b_int8_convrot.safetensors", "text", "text_encoders, clip",
     "edit, head_swap, outfit, outpaint, remove, repaint, text_to_image", "-"},
    {"qwen_image\\qwen_image_2.1_vae_bf16.safetensors", "vae", "vae",
     "edit, head_swap, outfit, outpaint, remove, repaint, text_to_image", "-"},
    {"qwen_image\\qwen_image_2.1_turbo_int8_convrot.safetensors", "diffusion", "diffusion_models, unet",
     "edit, head_swap, outfit, outpaint, remove, repaint, text_to_image", "-"},
    {"qwen_image\\qwen21-consistency-dv-v1.safetensors", "lora", "loras", "edit, repaint", "-"},
    {"flux\\flux-2-klein-9b-nvfp4.safetensors", "diffusion", "diffusion_models, unet", "flux_klein, retouch",
     "photography_original, z_image_turbo, upscale"},
    {"flux\\qwen_3_8b_fp8mixed.safetensors", "text", "text_encoders, clip", "flux_klein, retouch",
     "photography_original, z_image_turbo, upscale"},
    {"flux\\flux2-vae.safetensors", "vae", "vae", "flux_klein, moss_image, retouch",
     "photography_original, z_image_turbo, upscale"},
    {"bbox/face_yolov8m.pt", "other", "ultralytics", "head_swap, restore", "-"},
    {"qwen_image\\bfs_head_v1.1_qwen_2.1.safetensors", "lora", "loras", "head_swap", "-"},
    {"moss\\moss_image_sft_int8_convrot.safetensors", "diffusion", "diffusion_models, unet", "moss_image", "-"},
    {"moss\\qwen3.5_9b_w4a8_gptq.safetensors", "text", "text_encoders, clip", "moss_image", "-"},
    {"moss\\PLIX-MOSS-SFT-观澜.safetensors", "lora", "loras", "-", "moss_image"},
    {"qwen_image\\qwen-image-2.1-consistency-2000.safetensors", "lora", "loras", "outfit", "-"},
    {"qwen_image\\qwen21-outpaint-dv-3750.safetensors", "lora", "loras", "outpaint", "-"},
    {"z_image\\z_image_turbo_int8_convrot.safetensors", "diffusion", "diffusion_models, unet",
     "restore, z_image_turbo", "photography_original"},
    {"ema_vae_fp16.safetensors", "other", "SEEDVR2", "restore, upscale", kSeedVr2Optional},
    {"z_image\\Plix_Zimage_Base_极致真实.safetensors", "lora", "loras", "restore",
     "photography_original, z_image_turbo"},
    {"z_image\\zit_fdpo_v1.safetensors", "lora", "loras", "restore", "photography_original, z_image_turbo"},
    {"z_image\\qwen_3_4b_fp8_mixed.safetensors", "text", "text_encoders, clip", "restore, z_image_turbo",
     "photography_original"},
    {"z_image\\Plix_Zimage_真实幻想_Turbo.safetensors", "lora", "loras", "-", "photography_original, z_image_turbo"},
    {"flux\\real_details.safetensors", "lora", "loras", "-", "photography_original, z_image_turbo, upscale"},
    {"seedvr2_ema_7b-Q4_K_M.gguf", "other", "SEEDVR2", "restore, upscale", kSeedVr2Optional},
    {"z_image\\ae.safetensors", "vae", "vae", "restore, z_image_turbo", "photography_original"},
    {"flux\\f2k_9B_lcs_consist_20260415.safetensors", "lora", "loras", "retouch",
     "photography_original, z_image_turbo, upscale"},
    {"qwen_image\\qwen21-remove-dv.safetensors", "lora", "loras", "remove", "-"},
    {"z_image\\ecommerce_product_scene_rich_detail.safetensors", "lora", "loras", "restore", "-"},
    {"sam2.1_hiera_large.pt", "other", "sam2", "restore", "upscale"},
    {"groundingdino_swint_ogc.pth", "other", "grounding-dino", "restore", "upscale"},
    {"model.safetensors", "other", "bert-base-uncased", "restore", "upscale"},
    {"flux\\Flux2-Klein-9B-consistency-V2.safetensors", "lora", "loras", "-", "flux_klein"},
    {"model.onnx", "other", "background_removal", "background_removal", "-"},
};

TEST(ModelInventory, ShippedTemplatesGiveTheThirtyOneItemsInOrder) {
  const fs::path workflows = fs::path(QUORVEL_SOURCE_DIR) / "backend" / "workflows";
  const auto templates = read_templates(workflows);
  if (templates.empty()) {
    GTEST_SKIP() << "the workflow templates are not in backend/workflows yet; this test checks them once they are";
  }
  const auto references = collect_references(templates);
  ASSERT_EQ(references.size(), std::size(kGolden));
  for (size_t i = 0; i < references.size(); ++i) {
    const ModelReference& r = references[i];
    const GoldenRow& row = kGolden[i];
    SCOPED_TRACE("item " + std::to_string(i + 1) + " " + row.name);
    EXPECT_EQ(r.name, row.name);
    EXPECT_EQ(r.category, row.category);
    EXPECT_EQ(join(r.folders), row.folders);
    std::vector<std::string> required = r.required_workflows, optional = r.optional_workflows;
    std::sort(required.begin(), required.end());
    std::vector<std::string> expected_required;
    for (std::string rest = row.required; rest != "-" && !rest.empty();) {
      const size_t comma = rest.find(", ");
      expected_required.push_back(rest.substr(0, comma));
      rest = comma == std::string::npos ? "" : rest.substr(comma + 2);
    }
    std::sort(expected_required.begin(), expected_required.end());
    EXPECT_EQ(required, expected_required);
    EXPECT_EQ(join(optional), row.optional);
    EXPECT_EQ(r.optional(), std::string(row.required) == "-");
    for (const auto& w : r.required_workflows) {
      EXPECT_EQ(std::count(r.optional_workflows.begin(), r.optional_workflows.end(), w), 0) << w;
    }
  }
}

// Template stems body_swap and prompt_optimizer name nothing; other classes' model_name is ignored.
TEST(ModelInventory, ReferencesFollowTheLoaderTables) {
  auto node = [](const char* cls, nlohmann::ordered_json inputs) {
    return nlohmann::ordered_json{{"class_type", cls}, {"inputs", std::move(inputs)}};
  };
  std::vector<WorkflowTemplate> templates = {
      {"body_swap", {{"1", node("UNETLoader", {{"unet_name", "body.safetensors"}})}}},
      {"custom",
       {{"1", node("SAM2ModelLoader (segment anything2)", {{"model_name", "sam2_1_hiera_small.pt"}})},
        {"2", node("GroundingDinoModelLoader (segment anything2)", {{"model_name", "anything (694MB)"}})},
        {"3", node("SomeLoader", {{"model_name", "ignored.bin"}})},
        {"4", node("UpscaleModelLoader", {{"model_name", "4x.pth"}})},
        {"5", node("SeedVR2LoadDiTModel", {{"model", "dit.gguf"}})},
        {"6", node("VAELoader", {{"vae_name", nlohmann::ordered_json::array({"9", 0})}})}}},
      {"prompt_optimizer", {{"1", node("CLIPLoader", {{"clip_name", "llm.safetensors"}})}}},
  };
  const auto refs = collect_references(templates);
  ASSERT_GE(refs.size(), 4u);
  EXPECT_EQ(refs[0].name, "sam2.1_hiera_small.pt");
  EXPECT_EQ(join(refs[0].folders), "sam2");
  EXPECT_EQ(refs[1].name, "groundingdino_swint_ogc.pth");
  EXPECT_EQ(join(refs[1].folders), "grounding-dino");
  EXPECT_EQ(refs[2].name, "4x.pth");
  EXPECT_EQ(join(refs[2].folders), "upscale_models");
  EXPECT_EQ(refs[3].name, "dit.gguf");
  EXPECT_EQ(join(refs[3].optional_workflows), "custom");  // a SeedVR2 model outside restore and upscale
  for (const auto& r : refs) {
    EXPECT_NE(r.name, "body.safetensors");
    EXPECT_NE(r.name, "llm.safetensors");
    EXPECT_NE(r.name, "ignored.bin");
  }
}

// A model root with its folders' times set back, so nothing counts as just changed.
class ModelFiles : public ::testing::Test {
 protected:
  fs::path put(const std::string& relative, const std::string& content = "x") {
    const fs::path path = dir.path() / relative;
    write_file(path, content);
    return path;
  }
  ModelInventory inventory_of(const std::vector<ModelReference>& refs, std::vector<fs::path> roots) {
    ModelRoots r{roots.empty() ? fs::path() : roots.front(), roots};
    std::vector<std::unique_ptr<ModelTree>> trees;
    std::vector<const ModelTree*> views;
    for (const auto& root : roots) {
      trees.push_back(std::make_unique<ModelTree>(root));
      trees.back()->refresh(true, 0);
      views.push_back(trees.back().get());
    }
    return assemble_inventory(refs, r, views);
  }
  static ModelReference ref(const std::string& category, const std::string& name, std::vector<std::string> folders) {
    return ModelReference{category, name, std::move(folders), {"w"}, {"w"}, {}};
  }
  TempDir dir;
};

TEST_F(ModelFiles, LocatorTable) {
  struct Case {
    const char* label;
    std::vector<std::string> files;  // relative to the models root "m"
    ModelReference reference;
    const char* expected;            // relative path found, or "" for missing
  };
  const std::vector<Case> cases = {
      {"exact in the second folder", {"m/unet/a/x.safetensors"}, ref("diffusion", "a\\x.safetensors", {"diffusion_models", "unet"}), "m/unet/a/x.safetensors"},
      {"hyphen for underscore", {"m/loras/Flux/real-details.safetensors"}, ref("lora", "flux\\real_details.safetensors", {"loras"}), "m/loras/Flux/real-details.safetensors"},
      {"Chinese letters ignored", {"m/loras/z_image/Plix_Zimage_Base_写实.safetensors"}, ref("lora", "z_image\\Plix_Zimage_Base_极致真实.safetensors", {"loras"}), "m/loras/z_image/Plix_Zimage_Base_写实.safetensors"},
      {"sub-folder must match", {"m/loras/other/real_details.safetensors"}, ref("lora", "flux\\real_details.safetensors", {"loras"}), ""},
      {"folder must be among the parents", {"m/vae/flux/real_details.safetensors"}, ref("lora", "flux\\real_details.safetensors", {"loras"}), ""},
      {"deeper folders still count", {"m/extra/loras/deep/flux/real_details.safetensors"}, ref("lora", "flux\\real_details.safetensors", {"loras"}), "m/extra/loras/deep/flux/real_details.safetensors"},
      {"letter case of the name", {"m/loras/FLUX/Real_Details.SAFETENSORS"}, ref("lora", "flux\\real_details.safetensors", {"loras"}), "m/loras/FLUX/Real_Details.SAFETENSORS"},
      {"first candidate by folded path", {"m/loras/b/x.pt", "m/loras/A/x.pt", "m/loras/c/x.pt"}, ref("lora", "x.pt", {"loras"}), "m/loras/A/x.pt"},
      {"exact wins over an earlier candidate", {"m/loras/a/x.pt", "m/loras/x.pt"}, ref("lora", "x.pt", {"loras"}), "m/loras/x.pt"},
      {"absolute name never searched", {"m/loras/x.pt"}, ref("lora", "/loras/x.pt", {"loras"}), ""},
      {"drive name never searched", {"m/loras/x.pt"}, ref("lora", "C:\\loras\\x.pt", {"loras"}), ""},
      {"backslash parent never searched", {"m/loras/x.pt", "m/x.pt"}, ref("lora", "..\\x.pt", {"loras"}), ""},
      {"no folders: anywhere under the root", {"m/anything/deep/model.onnx"}, ref("other", "model.onnx", {}), "m/anything/deep/model.onnx"},
  };
  for (const Case& c : cases) {
    TempDir local;
    for (const auto& f : c.files) write_file(local.path() / f, "x");
    const fs::path root = local.path() / "m";
    ModelTree tree(root);
    tree.refresh(true, 0);
    const auto found = locate_model_file(c.reference, {root}, {&tree});
    const std::string got = found ? fs::relative(*found, local.path()).string() : "";
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

TEST_F(ModelFiles, LinksToFoldersAreNotFollowedAndLinksToFilesCount) {
  const fs::path root = dir.path() / "m";
  put("m/loras/real.pt", "12345");
  fs::create_directory_symlink(root, root / "loras" / "loop");
  put("elsewhere/target.safetensors", "abc");
  fs::create_symlink(dir.path() / "elsewhere/target.safetensors", root / "loras" / "linked.safetensors");
  const auto inv = inventory_of({ref("lora", "real.pt", {"loras"}), ref("lora", "sub\\linked.safetensors", {"loras"}),
                                 ref("lora", "linked.safetensors", {"loras"}),
                                 ref("lora", "loras\\real.pt", {"loop"})},
                                {root});
  EXPECT_EQ(inv.items[0].size, 5u);
  EXPECT_FALSE(inv.items[1].size);  // sub-folder "sub" is not there
  EXPECT_EQ(inv.items[2].size, 3u);
  EXPECT_EQ(inv.items[2].path, fs::canonical(dir.path() / "elsewhere/target.safetensors").string());
  EXPECT_FALSE(inv.items[3].size);  // only reachable through the folder link
}

TEST_F(ModelFiles, CompanionsAndTotals) {
  const fs::path root = dir.path() / "m";
  put("m/grounding-dino/groundingdino_swint_ogc.pth", "dino");
  for (const char* f : {"model.safetensors", "config.json", "tokenizer_config.json", "tokenizer.json"}) {
    put(std::string("m/bert-base-uncased/") + f, "bb");
  }
  put("m/loras/one.safetensors", "1234567");
  const fs::path second = dir.path() / "n";
  put("n/loras/three.safetensors", "123");
  // the same file under a second name through a hard link
  fs::create_hard_link(root / "loras/one.safetensors", root / "loras/two.safetensors");
  const auto inv = inventory_of(
      {ref("other", "groundingdino_swint_ogc.pth", {"grounding-dino"}), ref("other", "model.safetensors", {"bert-base-uncased"}),
       ref("lora", "one.safetensors", {"loras"}), ref("lora", "two.safetensors", {"loras"}),
       ref("lora", "three.safetensors", {"loras"}),
       ModelReference{"lora", "gone.safetensors", {"loras"}, {"w"}, {}, {"w"}}},
      {root, second});
  const auto json = inv.to_json();
  EXPECT_TRUE(json["items"][0]["size"].is_null());
  EXPECT_EQ(json["items"][0]["missing_companions"], nlohmann::ordered_json({"GroundingDINO_SwinT_OGC.cfg.py"}));
  EXPECT_EQ(json["items"][1]["missing_companions"], nlohmann::ordered_json({"vocab.txt"}));
  EXPECT_FALSE(json["items"][2].contains("missing_companions"));
  struct stat st{};
  ASSERT_EQ(::stat((root / "loras/one.safetensors").c_str(), &st), 0);
  EXPECT_EQ(json["items"][2]["identity"], std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  EXPECT_EQ(json["items"][2]["identity"], json["items"][3]["identity"]);
  EXPECT_EQ(json["total_bytes"], 7 + 3);
  EXPECT_EQ(json["found_count"], 2);
  EXPECT_EQ(json["missing_count"], 3);
  EXPECT_EQ(json["required_missing_count"], 2);  // "gone" is optional
  EXPECT_EQ(json["local_optimizer_included"], false);
  EXPECT_EQ(json["scan_roots"], nlohmann::ordered_json({root.string(), second.string()}));
}

TEST_F(ModelFiles, OneFileThroughTwoRootsCountsOnce) {
  const fs::path root = dir.path() / "m";
  put("m/loras/one.safetensors", "1234");
  fs::create_directory_symlink(root, dir.path() / "alias");
  const auto inv = inventory_of({ref("lora", "one.safetensors", {"loras"}), ref("lora", "ONE.safetensors", {"vae", "loras"})},
                                {dir.path() / "alias", root});
  EXPECT_EQ(inv.total_bytes, 4u);
  EXPECT_EQ(inv.found_count, 1u);
}

TEST(ModelRootsRule, SettingsFolderThenEngineModelsExistingAndOnce) {
  TempDir dir;
  fs::create_directories(dir.path() / "engine/models");
  fs::create_directories(dir.path() / "models");
  engine::BackendSettings settings{(dir.path() / "engine").string(), (dir.path() / "models").string(), ""};
  auto roots = model_roots(settings, dir.path() / "default");
  EXPECT_EQ(roots.scan_roots, (std::vector<fs::path>{dir.path() / "models", dir.path() / "engine/models"}));
  EXPECT_EQ(roots.root, dir.path() / "models");
  settings.models_dir = (dir.path() / "engine/models/").string();
  EXPECT_EQ(model_roots(settings, dir.path()).scan_roots, (std::vector<fs::path>{dir.path() / "engine/models"}));
  settings = {(dir.path() / "none").string(), (dir.path() / "missing").string(), ""};
  roots = model_roots(settings, dir.path());
  EXPECT_TRUE(roots.scan_roots.empty());
  EXPECT_EQ(roots.root, dir.path() / "missing");
}

}  // namespace
}  // namespace quorvel::backend::models
