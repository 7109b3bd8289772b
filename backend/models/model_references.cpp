#include "backend/models/model_references.h"

#include <algorithm>
#include <array>

#include "backend/workflows/model_inputs.h"

namespace quorvel::backend::models {
namespace {

using model_inputs::is_seedvr2_loader;
using model_inputs::kGroundingDinoLoader;
using model_inputs::kLoaderInputs;
using model_inputs::kModelNameClasses;
using model_inputs::kSam2Loader;
using model_inputs::kSeedVr2Folder;
using model_inputs::LoaderInput;
using model_inputs::ModelNameClass;

// The node loads whatever file it likes; the inventory names the one the plugin downloads.
constexpr std::string_view kGroundingDinoFile = "groundingdino_swint_ogc.pth";

constexpr std::string_view kOptionalLora = "moss\\PLIX-MOSS-SFT-观澜.safetensors";
constexpr std::string_view kPhotographyTemplate = "photography_original";

// Model files of the fixed additions.
constexpr std::string_view kSeedVr2Dit = "seedvr2_ema_7b-Q4_K_M.gguf";
constexpr std::string_view kSeedVr2Vae = "ema_vae_fp16.safetensors";
constexpr std::string_view kZImageUnet = "z_image\\z_image_turbo_int8_convrot.safetensors";
constexpr std::string_view kZImageText = "z_image\\qwen_3_4b_fp8_mixed.safetensors";
constexpr std::string_view kKleinUnet = "flux\\flux-2-klein-9b-nvfp4.safetensors";
constexpr std::string_view kKleinText = "flux\\qwen_3_8b_fp8mixed.safetensors";
constexpr std::string_view kKleinVae = "flux\\flux2-vae.safetensors";
constexpr std::string_view kZitLora = "z_image\\zit_fdpo_v1.safetensors";
constexpr std::string_view kFantasyLora = "z_image\\Plix_Zimage_真实幻想_Turbo.safetensors";
constexpr std::string_view kRealismLora = "z_image\\Plix_Zimage_Base_极致真实.safetensors";
constexpr std::string_view kConsistLora = "flux\\f2k_9B_lcs_consist_20260415.safetensors";
constexpr std::string_view kDetailsLora = "flux\\real_details.safetensors";
constexpr std::string_view kKleinEnhanceLora = "flux\\Flux2-Klein-9B-consistency-V2.safetensors";
constexpr std::string_view kSam2File = "sam2.1_hiera_large.pt";
constexpr std::string_view kBertFile = "model.safetensors";
constexpr std::string_view kBertFolder = "bert-base-uncased";
constexpr std::string_view kCutoutFile = "model.onnx";
constexpr std::string_view kCutoutFolder = "background_removal";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The file a node's input names, with its category and folders; false when it names none.
bool model_of_input(const std::string& class_type, const std::string& input, std::string& name,
                    std::string& category, std::vector<std::string>& folders) {
  for (const LoaderInput& loader : kLoaderInputs) {
    if (input == loader.input) {
      category = loader.category;
      folders = category_folders(category);
      return true;
    }
  }
  if (input == "model" && is_seedvr2_loader(class_type)) {
    category = "other";
    folders = {std::string(kSeedVr2Folder)};
    return true;
  }
  if (input != "model_name") return false;
  for (const ModelNameClass& entry : kModelNameClasses) {
    if (class_type != entry.class_type) continue;
    category = "other";
    folders = {std::string(entry.folder)};
    if (class_type == kSam2Loader) replace_all(name, "sam2_1_", "sam2.1_");
    if (class_type == kGroundingDinoLoader) name = kGroundingDinoFile;
    return true;
  }
  return false;  // other classes with a model_name are not model files we track
}

void record_template(ReferenceList& list, const WorkflowTemplate& workflow) {
  if (!workflow.nodes.is_object()) return;
  for (const auto& [id, node] : workflow.nodes.items()) {
    if (!node.is_object()) continue;
    const auto class_it = node.find("class_type");
    const auto inputs_it = node.find("inputs");
    if (class_it == node.end() || !class_it->is_string() || inputs_it == node.end() || !inputs_it->is_object()) continue;
    const std::string class_type = class_it->get<std::string>();
    for (const auto& [input, value] : inputs_it->items()) {
      if (!value.is_string()) continue;  // links and numbers name no file
      std::string name = value.get<std::string>();
      std::string category;
      std::vector<std::string> folders;
      if (!model_of_input(class_type, input, name, category, folders)) continue;
      const bool optional = name == kOptionalLora || workflow.stem == kPhotographyTemplate ||
                            (is_seedvr2_loader(class_type) && workflow.stem != "restore" && workflow.stem != "upscale");
      list.record(category, name, folders, workflow.stem, !optional);
    }
  }
}

struct FixedFile {
  std::string_view category;
  std::string_view name;
  std::string_view folder;  // empty: the category's folders
};

void record_fixed(ReferenceList& list, const FixedFile& file, std::initializer_list<std::string_view> workflows,
                  bool required) {
  const std::vector<std::string> folders =
      file.folder.empty() ? category_folders(file.category) : std::vector<std::string>{std::string(file.folder)};
  for (const std::string_view workflow : workflows) {
    list.record(std::string(file.category), std::string(file.name), folders, std::string(workflow), required);
  }
}

// Files that graphs built in code and optional features need beyond the templates.
void record_fixed_additions(ReferenceList& list) {
  const FixedFile seedvr2[] = {{"other", kSeedVr2Dit, kSeedVr2Folder}, {"other", kSeedVr2Vae, kSeedVr2Folder}};
  for (const FixedFile& file : seedvr2) {
    record_fixed(list, file, {"restore", "upscale"}, true);
    // the detail upscale of the creation and tool routes
    record_fixed(list, file,
                 {"text_to_image", "z_image_turbo", "flux_klein", "moss_image", "img2img", "edit", "retouch",
                  "head_swap", "outfit"},
                 false);
  }
  record_fixed(list, {"lora", kZitLora, ""}, {"z_image_turbo"}, false);
  record_fixed(list, {"lora", kFantasyLora, ""}, {"z_image_turbo"}, false);
  // the photography style of the Z-Image route
  const FixedFile photography[] = {{"diffusion", kZImageUnet, ""}, {"text", kZImageText, ""},
                                   {"diffusion", kKleinUnet, ""},  {"text", kKleinText, ""},
                                   {"vae", kKleinVae, ""},         {"lora", kRealismLora, ""},
                                   {"lora", kConsistLora, ""},     {"lora", kDetailsLora, ""}};
  for (const FixedFile& file : photography) record_fixed(list, file, {"z_image_turbo"}, false);
  // the realism upscale
  const FixedFile realism[] = {{"diffusion", kKleinUnet, ""},      {"text", kKleinText, ""},
                               {"vae", kKleinVae, ""},             {"lora", kConsistLora, ""},
                               {"lora", kDetailsLora, ""},         {"other", kSam2File, "sam2"},
                               {"other", kGroundingDinoFile, "grounding-dino"}, {"other", kBertFile, kBertFolder}};
  for (const FixedFile& file : realism) record_fixed(list, file, {"upscale"}, false);
  record_fixed(list, {"lora", kKleinEnhanceLora, ""}, {"flux_klein"}, false);
  record_fixed(list, {"other", kBertFile, kBertFolder}, {"restore"}, true);
  record_fixed(list, {"other", kCutoutFile, kCutoutFolder}, {"background_removal"}, true);
}

void add_once(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

std::vector<std::string> category_folders(std::string_view category) {
  if (category == "diffusion") return {"diffusion_models", "unet"};
  if (category == "text") return {"text_encoders", "clip"};
  if (category == "vae") return {"vae"};
  if (category == "lora") return {"loras"};
  return {};
}

void ReferenceList::record(const std::string& category, const std::string& name,
                           const std::vector<std::string>& folders, const std::string& workflow, bool required) {
  const auto key = std::make_pair(category, name);
  auto it = index_.find(key);
  if (it == index_.end()) {
    it = index_.emplace(key, items_.size()).first;
    items_.push_back(ModelReference{category, name, folders, {}, {}, {}});
  }
  ModelReference& item = items_[it->second];
  add_once(item.workflows, workflow);
  auto& required_list = item.required_workflows;
  auto& optional_list = item.optional_workflows;
  const bool already_required = std::find(required_list.begin(), required_list.end(), workflow) != required_list.end();
  if (required) {
    if (!already_required) required_list.push_back(workflow);
    optional_list.erase(std::remove(optional_list.begin(), optional_list.end(), workflow), optional_list.end());
  } else if (!already_required) {
    add_once(optional_list, workflow);
  }
}

bool template_excluded(std::string_view stem) { return stem == "body_swap" || stem == "prompt_optimizer"; }

std::vector<ModelReference> collect_references(const std::vector<WorkflowTemplate>& templates) {
  ReferenceList list;
  for (const WorkflowTemplate& workflow : templates) {
    if (!template_excluded(workflow.stem)) record_template(list, workflow);
  }
  record_fixed_additions(list);
  return list.items();
}

}  // namespace quorvel::backend::models
