// Settings and folder routes: the settings reply with its scopes, saving, the
// installation check, the folder picker, the folder browser and opening a folder.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "backend/engine/folders.h"
#include "backend/engine/installation.h"
#include "backend/engine/routes.h"
#include "backend/engine/runtime.h"
#include "common/file_text.h"
#include "common/text.h"
#include "platform/errors.h"
#include "platform/folder_picker.h"
#include "platform/opener.h"

namespace quorvel::backend::engine {
namespace fs = std::filesystem;

namespace {

// The folder picker waits this long for the user.
constexpr auto kPickerLimit = std::chrono::seconds(300);

// The registry of reply sections and the download folder provider, filled by other modules. It is
// guarded by its own plain mutex, which is separate from the settings lock.
struct Sections {
  std::mutex lock;
  std::map<std::string, SettingsSection> sections;
  std::function<std::string()> download_dir;
};

// A function-local static, so the registry exists on first use whichever file registers first.
Sections& sections() {
  static Sections s;
  return s;
}

// Which reply keys each scope carries beyond the common ones; other scopes get none.
const std::map<std::string, std::set<std::string>>& scope_table() {
  // Example: scope "models" adds only "inventory", while an unknown scope such as "basic" matches
  // no row and the reply keeps just the common keys.
  static const std::map<std::string, std::set<std::string>> table = {
      {"full", {"inventory", "storage", "uploads", "cache"}},
      {"storage", {"inventory", "storage", "uploads", "cache"}},
      {"models", {"inventory"}},
      {"preflight", {"inventory", "runtime_health"}},
  };
  return table;
}

// The missing-file check comes first, so a fresh install reports "first_run" even when the default
// engine folder has no main.py.
std::string setup_state(const BackendSettings& settings) {
  if (!settings_file_exists()) return "first_run";
  std::error_code ec;
  // The error_code overload makes an unreadable folder count as missing instead of throwing.
  if (settings.comfy_dir.empty() || !fs::is_regular_file(fs::path(settings.comfy_dir) / "main.py", ec)) {
    return "missing_comfy";
  }
  return "saved";
}

bool configured(const BackendSettings& settings) {
  if (!settings_file_exists()) return false;
  // Any exception from the installation probe means not configured rather than a failed request.
  try {
    if (!installation(settings.comfy_dir).python) return false;
  } catch (const std::exception&) {
    return false;
  }
  std::error_code ec;
  // Both folders must exist; the shared error_code only keeps the checks from throwing.
  return fs::is_directory(settings.models_dir, ec) && fs::is_directory(settings.output_dir, ec);
}

// A request folder text: at most 1024 characters, no NUL.
std::optional<std::string> path_text(const nlohmann::json& value) {
  // Null, numbers and absent keys all give nothing, so callers treat them as invalid text.
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  // The length is counted by utf8_length, not in bytes, so 1024 Chinese characters (3072 bytes)
  // pass and 1025 do not.
  if (utf8_length(text) > kMaxPathLength || text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

// Gives JSON null both for a non-object body and for an absent key, so callers handle a single
// case.
nlohmann::json body_field(const Request& request, const char* key) {
  if (!request.json.is_object()) return nullptr;
  const auto it = request.json.find(key);
  return it == request.json.end() ? nlohmann::json() : *it;
}

// Allows one picker dialog at a time across all requests; it is held for the whole wait, up to
// kPickerLimit.
std::mutex picker_lock;

}  // namespace

// A later registration under the same key replaces the earlier section.
void register_settings_section(const std::string& key, SettingsSection section) {
  std::lock_guard guard(sections().lock);
  sections().sections[key] = std::move(section);
}

void set_download_dir_provider(std::function<std::string()> provider) {
  std::lock_guard guard(sections().lock);
  sections().download_dir = std::move(provider);
}

// Scope comes from the query parameter first, then the X-Settings-Scope header, then "full".
Response handle_get_settings(Request& request, const EnginePlace& place) {
  // An empty query value or header counts as absent.
  std::string scope = request.query_param("scope").value_or("");
  if (scope.empty()) scope = request.header("X-Settings-Scope").value_or("");
  if (scope.empty()) scope = "full";
  const ComfyStatus status = read_status_and_adopt(place);
  const BackendSettings settings = read_settings();
  nlohmann::ordered_json reply;
  reply["settings"] = settings.to_json();
  reply["status"] = status.to_json();
  reply["configured"] = configured(settings);
  reply["setup_state"] = setup_state(settings);
  reply["local_output_reference"] = true;
  const auto scoped = scope_table().find(scope);
  if (scoped != scope_table().end()) {
    // The sections are copied under the lock and called without it, so a slow section does not
    // block registration and a section that touches the registry does not deadlock on the
    // non-recursive mutex.
    std::map<std::string, SettingsSection> available;
    {
      std::lock_guard guard(sections().lock);
      available = sections().sections;
    }
    // The fixed key order gives the ordered reply a stable layout. A key is added only when the
    // scope lists it and a section is registered for it.
    for (const char* key : {"inventory", "runtime_health", "storage", "uploads", "cache"}) {
      const auto section = available.find(key);
      if (scoped->second.count(key) && section != available.end()) reply[key] = section->second(settings);
    }
  }
  return Response::json(200, reply);
}

Response handle_post_settings(Request& request, const EnginePlace& place) {
  // A non-object body is passed on as an empty object, so no folder counts as given; the status is
  // read again after the save.
  const BackendSettings saved = save_settings(request.json.is_object() ? request.json : nlohmann::json::object());
  read_status_and_adopt(place);
  return Response::json(200, {{"settings", saved.to_json()}});
}

Response handle_comfy_installation(Request& request) {
  const nlohmann::json path = body_field(request, "path");
  // A missing or non-string path is checked as an empty path.
  return Response::json(200, installation(path.is_string() ? path.get<std::string>() : "").to_json());
}

Response handle_choose_folder(Request& request) {
  if (!platform::folder_picker_available()) throw ValidationError("此环境暂不支持目录选择，请手动输入路径");
  // try_to_lock refuses a second request at once instead of queueing it behind an open dialog.
  std::unique_lock lock(picker_lock, std::try_to_lock);
  if (!lock.owns_lock()) throw ValidationError("系统文件夹选择窗口已打开，请在弹出的窗口中选择");
  std::optional<fs::path> start;
  // A start folder is used only when it is absolute and an existing directory. Any other text
  // opens the picker without a start instead of being refused.
  if (const auto text = path_text(body_field(request, "path")); text && !text->empty()) {
    std::error_code ec;
    if (fs::path(*text).is_absolute() && fs::is_directory(*text, ec)) start = resolve_path(*text);
  }
  const platform::FolderPick pick = platform::pick_folder(start, kPickerLimit);
  // Chosen and Cancelled answer 200 with the path or null. Failed, and any outcome not listed,
  // falls through to the generic refusal after the switch.
  switch (pick.outcome) {
    case platform::FolderPick::Outcome::Chosen:
      return Response::json(200, {{"path", pick.path}});
    case platform::FolderPick::Outcome::Cancelled:
      return Response::json(200, {{"path", nullptr}});
    case platform::FolderPick::Outcome::TimedOut:
      throw ValidationError("目录选择超时");
    case platform::FolderPick::Outcome::Unsupported:
      throw ValidationError("此环境暂不支持目录选择，请手动输入路径");
    case platform::FolderPick::Outcome::Failed:
      break;
  }
  throw ValidationError("无法打开目录选择窗口，请手动输入路径");
}

namespace {

// The system's text goes to the log; the user sees the Chinese message with a plain reason.
[[noreturn]] void unreadable_folder(const fs::path& folder, const std::error_code& ec) {
  std::fprintf(stderr, "cannot list folder: %s\n", platform::os_error_text(ec, folder).c_str());
  const std::string reason = plain_os_reason(ec);
  throw ValidationError(reason.empty() ? "无法读取文件夹" : "无法读取文件夹：" + reason);
}

}  // namespace

nlohmann::ordered_json browse_folders(const nlohmann::json& value) {
  const auto text = path_text(value);
  if (!text) throw ValidationError("路径无效");
  // Empty text is the top level: a single entry for "/" and no parent.
  if (text->empty()) {
    return {{"path", ""}, {"parent", nullptr}, {"entries", {{{"name", "/"}, {"path", "/"}}}}};
  }
  if (!fs::path(*text).is_absolute()) throw ValidationError("请输入完整的绝对路径");
  std::error_code ec;
  if (!fs::is_directory(*text, ec)) throw ValidationError("文件夹不存在或无法访问");
  // The folder is resolved before listing, so entry paths and the parent are built from the
  // resolved form.
  const fs::path folder = resolve_path(*text);
  std::vector<std::pair<std::string, std::string>> entries;  // case-folded name, name
  fs::directory_iterator it(folder, ec);
  if (ec) unreadable_folder(folder, ec);
  // increment(ec) is used instead of ++, so a read error mid-listing ends in the user refusal
  // rather than a thrown filesystem_error.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) unreadable_folder(folder, ec);
    std::error_code type_error;
    // An entry whose type cannot be read is skipped, not failed.
    if (!it->is_directory(type_error) || type_error) continue;
    const std::string name = it->path().filename().string();
    entries.emplace_back(lower_ascii(name), name);
  }
  // Pairs sort by lower-cased name, then by the original name: "b", "A", "a" list as "A", "a",
  // "b".
  std::sort(entries.begin(), entries.end());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [key, name] : entries) list.push_back({{"name", name}, {"path", (folder / name).string()}});
  // The root gets an empty parent, and "/home" gets "/"; browsing the empty parent returns the top
  // level.
  const std::string parent = folder == folder.root_path() ? "" : folder.parent_path().string();
  return {{"path", folder.string()}, {"parent", parent}, {"entries", list}};
}

Response handle_browse_folders(Request& request) {
  nlohmann::json path = body_field(request, "path");
  // An absent key browses the top level, but a non-string value is still refused by path_text.
  if (path.is_null()) path = "";
  return Response::json(200, browse_folders(path));
}

Response handle_open_settings_folder(Request& request) {
  const nlohmann::json key = body_field(request, "key");
  const std::string name = key.is_string() ? key.get<std::string>() : "";
  // The folder comes from the saved settings or the provider, never from request text; only the
  // five keys below are accepted.
  const BackendSettings settings = read_settings();
  std::string folder;
  if (name == "comfy_dir") {
    folder = settings.comfy_dir;
  } else if (name == "models_dir") {
    folder = settings.models_dir;
  } else if (name == "output_dir") {
    folder = settings.output_dir;
  } else if (name == "input_dir") {
    // The input folder is derived as the engine folder plus "input", or is empty when no engine
    // folder is saved.
    folder = settings.comfy_dir.empty() ? "" : (fs::path(settings.comfy_dir) / "input").string();
  } else if (name == "download_dir") {
    std::function<std::string()> provider;
    {
      std::lock_guard guard(sections().lock);
      // The provider is copied under the lock and called without it, for the same reason as the
      // sections.
      provider = sections().download_dir;
    }
    folder = provider ? provider() : "";
  } else {
    throw ValidationError("文件位置无效");
  }
  std::error_code ec;
  // An empty, relative or vanished folder gets the same not-found refusal before the opener is
  // asked.
  if (folder.empty() || !fs::path(folder).is_absolute() || !fs::is_directory(folder, ec)) {
    throw ValidationError("文件夹不存在，请检查文件位置。");
  }
  if (const auto error = platform::open_with_default_handler(folder)) {
    throw fs::filesystem_error("open folder", folder, error);
  }
  return Response::json(200, {{"ok", true}});
}

}  // namespace quorvel::backend::engine
