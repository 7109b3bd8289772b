// The engine-installation check: which folder is the engine, where its
// interpreter is, and its default models and output folders.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::backend::engine {

struct InstallationInfo {
  std::string comfy_dir;               // the engine folder (a package's ComfyUI subfolder), resolved
  std::string models_dir;              // <engine>/models
  std::string output_dir;              // <engine>/output
  std::optional<std::string> python;   // the engine's interpreter, or none
  std::string runtime_error;           // empty, or why no interpreter was found

  nlohmann::ordered_json to_json() const;
};

// Checks `path` as an engine folder or package folder. Throws ValidationError
// with a Chinese message when it is not one.
InstallationInfo installation(const std::string& path);

}  // namespace quorvel::backend::engine
