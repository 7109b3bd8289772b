#include "backend/engine/installation.h"

#include <filesystem>
#include <vector>

#include "backend/engine/folders.h"
#include "backend/errors.h"
#include "common/file_text.h"

namespace quorvel::backend::engine {
namespace fs = std::filesystem;

namespace {

// Interpreter places of a portable package and of virtual environments, first match wins.
std::optional<fs::path> find_interpreter(const fs::path& engine) {
  const fs::path parent = engine.parent_path();
  std::vector<fs::path> candidates = {parent / "python_embeded" / "bin" / "python3",
                                      parent / "python_embedded" / "bin" / "python3"};
  for (const fs::path& base : {engine, parent}) {
    candidates.push_back(base / ".venv" / "bin" / "python");
    candidates.push_back(base / "venv" / "bin" / "python");
  }
  for (const auto& candidate : candidates) {
    // The interpreter's own link is kept: a virtual environment works only through it.
    if (is_file(candidate)) return candidate.lexically_normal();
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json InstallationInfo::to_json() const {
  return {{"comfy_dir", comfy_dir},
          {"models_dir", models_dir},
          {"output_dir", output_dir},
          {"python", python ? nlohmann::ordered_json(*python) : nlohmann::ordered_json(nullptr)},
          {"runtime_error", runtime_error}};
}

InstallationInfo installation(const std::string& path) {
  if (path.empty() || !fs::path(path).is_absolute()) {
    throw ValidationError("请选择 ComfyUI 文件夹或整合包文件夹");
  }
  fs::path engine = resolve_path(path);
  if (!is_file(engine / "main.py") && is_file(engine / "ComfyUI" / "main.py")) engine = engine / "ComfyUI";
  if (!is_file(engine / "main.py")) throw ValidationError("这个文件夹里没有找到 ComfyUI，请重新选择");

  InstallationInfo info;
  info.comfy_dir = engine.string();
  info.models_dir = (engine / "models").string();
  info.output_dir = (engine / "output").string();
  if (const auto python = find_interpreter(engine)) {
    info.python = python->string();
  } else {
    info.runtime_error = "没有找到此 ComfyUI 的 Python 环境，请选择完整整合包或带虚拟环境的安装目录";
  }
  return info;
}

}  // namespace quorvel::backend::engine
