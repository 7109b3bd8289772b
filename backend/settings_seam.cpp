#include "backend/settings_seam.h"

#include <cstdlib>
#include <string>

#include "backend/safe_message.h"
#include "backend/service.h"
#include "platform/folders.h"

namespace quorvel::backend {
namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? fs::absolute(p) : r;
}

fs::path default_engine_folder() {
  std::error_code ec;
  const fs::path parent = site_folder().parent_path();
  const std::string from_env = env("QUORVEL_COMFY_DIR");
  if (!from_env.empty() && fs::is_directory(from_env, ec)) return resolved(from_env);
  for (const char* sub : {"运行环境/ComfyUI", "runtime/ComfyUI"}) {
    if (fs::is_directory(parent / sub, ec)) return resolved(parent / sub);
  }
  return resolved(parent / "运行环境/ComfyUI");
}

}  // namespace

fs::path seam_config_dir() {
  // Fixed at start, like the settings module's folder.
  static const fs::path folder = [] {
    const std::string from_env(trim_ascii(env("QUORVEL_CONFIG_DIR")));
    if (!from_env.empty()) return resolved(from_env);
    std::error_code ec;
    const fs::path portable = default_engine_folder().parent_path() / "quorvel_data" / "settings";
    if (fs::is_directory(portable, ec)) return resolved(portable);
    return resolved(platform::user_config_dir(platform::process_env()) / "Quorvel");
  }();
  return folder;
}

int seam_active_downloads() { return 0; }

}  // namespace quorvel::backend
