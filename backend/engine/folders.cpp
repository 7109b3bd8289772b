#include "backend/engine/folders.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_text.h"
#include "common/launch_contract.h"
#include "platform/folders.h"

namespace quorvel::backend::engine {
namespace fs = std::filesystem;

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

fs::path home_dir() {
  const std::string home = env_text("HOME");
  return home.empty() ? fs::path("/") : fs::path(home);
}

std::mutex folders_lock;
std::shared_ptr<const BackendFolders> current;

}  // namespace

fs::path expand_home(const std::string& text) {
  if (text == "~") return home_dir();
  if (text.rfind("~/", 0) == 0) return home_dir() / text.substr(2);
  return fs::path(text);
}

int engine_port_from_environment() {
  return parse_port(env_text(kEnvComfyPort)).value_or(kDefaultComfyPort);
}

BackendFolders compute_folders(const fs::path& site) {
  BackendFolders f;
  f.site = resolve_path(site);
  const fs::path site_parent = f.site.parent_path();

  const std::string comfy_env = env_text(kEnvComfyDir);
  std::vector<fs::path> candidates;
  if (!comfy_env.empty()) candidates.push_back(expand_home(comfy_env));
  candidates.push_back(site_parent / "运行环境" / "ComfyUI");
  candidates.push_back(site_parent / "runtime" / "ComfyUI");
  f.default_comfy = resolve_path(site_parent / "运行环境" / "ComfyUI");
  for (const auto& candidate : candidates) {
    if (is_dir(candidate)) {
      f.default_comfy = resolve_path(candidate);
      break;
    }
  }

  const std::string config_env = trim_text(env_text(kEnvConfigDir));
  const fs::path portable = f.default_comfy.parent_path() / "quorvel_data" / "settings";
  if (!config_env.empty()) {
    f.config_dir = resolve_path(expand_home(config_env));
  } else if (is_dir(portable)) {
    f.config_dir = portable;
  } else {
    f.config_dir = resolve_path(platform::user_config_dir(platform::process_env()) / "Quorvel");
  }

  const std::string cache_env = env_text(kEnvCacheDir);
  f.cache_dir = resolve_path(cache_env.empty() ? f.site / ".thumbnails" : expand_home(cache_env));

  const std::string output_env = env_text(kEnvOutputDir);
  f.initial_output = resolve_path(output_env.empty() ? f.default_comfy / "output" : expand_home(output_env));
  f.engine_port = engine_port_from_environment();
  return f;
}

const BackendFolders& folders() {
  std::lock_guard guard(folders_lock);
  if (!current) {
    // The service sets its folders at start; helper modes use the service's rule for the site.
    const fs::path site = env_text(kEnvSiteDir).empty() ? fs::current_path() : fs::path(env_text(kEnvSiteDir));
    current = std::make_shared<const BackendFolders>(compute_folders(site));
  }
  return *current;
}

EnginePlace engine_place() {
  const BackendFolders& f = folders();
  return {f.config_dir, f.engine_port};
}

BackendFolders use_folders_of_site(const fs::path& site) {
  auto next = std::make_shared<const BackendFolders>(compute_folders(site));
  std::lock_guard guard(folders_lock);
  // The previous record stays alive: callers may still hold references to it.
  static std::vector<std::shared_ptr<const BackendFolders>> retired;
  if (current) retired.push_back(current);
  current = next;
  return *next;
}

void reset_folders_for_tests(const fs::path& site) { use_folders_of_site(site); }

}  // namespace quorvel::backend::engine
