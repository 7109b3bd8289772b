// Which node inputs of a graph name a model file below the engine's model folders, and the
// folder or category each names: what the model inventory reads from the templates and what a
// submission rewrites for the engine's path separator. Pure data, below both.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvel::backend::model_inputs {

// Loader inputs that name a model file in every node class that has them.
struct LoaderInput {
  std::string_view input;
  std::string_view category;
};
inline constexpr std::array<LoaderInput, 4> kLoaderInputs = {{
    {"unet_name", "diffusion"},
    {"clip_name", "text"},
    {"vae_name", "vae"},
    {"lora_name", "lora"},
}};

// Node classes whose `model_name` names a file, with the folder searched.
struct ModelNameClass {
  std::string_view class_type;
  std::string_view folder;
};
inline constexpr std::string_view kSam2Loader = "SAM2ModelLoader (segment anything2)";
inline constexpr std::string_view kGroundingDinoLoader = "GroundingDinoModelLoader (segment anything2)";
inline constexpr std::array<ModelNameClass, 4> kModelNameClasses = {{
    {"UltralyticsDetectorProvider", "ultralytics"},
    {"UpscaleModelLoader", "upscale_models"},
    {kSam2Loader, "sam2"},
    {kGroundingDinoLoader, "grounding-dino"},
}};

// SeedVR2 loaders name their file in `model`, below this folder.
inline constexpr std::array<std::string_view, 2> kSeedVr2Loaders = {"SeedVR2LoadDiTModel", "SeedVR2LoadVAEModel"};
inline constexpr std::string_view kSeedVr2Folder = "SEEDVR2";

inline bool is_seedvr2_loader(std::string_view class_type) {
  return std::find(kSeedVr2Loaders.begin(), kSeedVr2Loaders.end(), class_type) != kSeedVr2Loaders.end();
}

// True when the node class's input names a model file below the engine's model folders (the
// loader inputs the inventory reads).
inline bool names_model_file(std::string_view class_type, std::string_view input) {
  for (const LoaderInput& loader : kLoaderInputs) {
    if (input == loader.input) return true;
  }
  if (input == "model") return is_seedvr2_loader(class_type);
  if (input != "model_name") return false;
  return std::any_of(kModelNameClasses.begin(), kModelNameClasses.end(),
                     [&](const ModelNameClass& entry) { return entry.class_type == class_type; });
}

}  // namespace quorvel::backend::model_inputs
