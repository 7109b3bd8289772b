#include "backend/maintenance/runtime_components.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "backend/atomic_file.h"
#include "backend/engine/process_record.h"
#include "backend/engine/runtime.h"
#include "backend/engine/settings.h"
#include "backend/errors.h"
#include "backend/maintenance/busy_guard.h"
#include "backend/maintenance/component_swap.h"
#include "backend/maintenance/installer_run.h"
#include "backend/maintenance/pip_constraints.h"
#include "backend/maintenance/safe_extract.h"
#include "backend/http/system_rows.h"
#include "backend/engine/routes.h"
#include "backend/net/http_client.h"
#include "backend/safe_message.h"
#include "backend/service_context.h"
#include "common/file_text.h"
#include "common/launch_contract.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/leftovers.h"
#include "platform/process.h"
#include "common/json_read.h"

namespace quorvel::backend::maintenance {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDownloadCap = std::uint64_t{512} << 20;
constexpr std::size_t kHashPiece = 256 * 1024;
constexpr const char* kUserAgent = "User-Agent: Quorvel-Workbench/1.1";
constexpr const char* kMarker = ".quorvel-component.json";
constexpr const char* kNoPython = "当前运行环境缺少便携 Python，无法自动同步插件";

const std::vector<std::string>& default_mirrors() {
  static const std::vector<std::string> list = {"https://mirrors.aliyun.com/pypi/simple/",
                                                "https://pypi.tuna.tsinghua.edu.cn/simple/",
                                                "https://pypi.org/simple/"};
  return list;
}

std::string text_of(const nlohmann::json& doc, const char* key, const std::string& fallback = "") {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::vector<std::string> texts_of(const nlohmann::json& doc, const char* key, bool& bad) {
  std::vector<std::string> out;
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) {
    bad = true;
    return out;
  }
  for (const auto& item : *it) {
    if (!item.is_string()) {
      bad = true;
      continue;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<ComponentSource> sources_of(const nlohmann::json& doc, bool& bad) {
  std::vector<ComponentSource> out;
  const auto it = doc.find("sources");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) {
    bad = true;
    return out;
  }
  for (const auto& item : *it) {
    if (item.is_string()) {
      out.push_back({item.get<std::string>(), ""});
    } else if (item.is_object() && item.contains("url") && item["url"].is_string()) {
      out.push_back({item["url"].get<std::string>(), text_of(item, "label")});
    } else {
      bad = true;
    }
  }
  return out;
}

bool is_hex64(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An address the backend may download from: https with a host, no user information.
bool https_source(const std::string& url) {
  if (lower(url.substr(0, 8)) != "https://") return false;
  try {
    const net::Hop hop = net::parse_hop(url);
    return !hop.host.empty() && !hop.user_info;
  } catch (const std::exception&) {
    return false;
  }
}

// A relative path inside a plugin: no ".", "..", empty segments, drive or colon, not absolute.
bool safe_relative(const std::string& text) {
  if (text.empty() || text.front() == '/' || text.front() == '\\') return false;
  if (text.find(':') != std::string::npos || text.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    const std::string segment = text.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// A requirement handed to the installer: not an option, one line.
bool safe_requirement(const std::string& text) {
  const std::string_view trimmed = trim_ascii(text);
  return !trimmed.empty() && trimmed.front() != '-' && text.find_first_of("\r\n", 0) == std::string::npos &&
         text.find('\0') == std::string::npos;
}

// A wheel's file name: name-version(-build)?-python-abi-platform.whl of safe characters.
bool wheel_file_name(const std::string& name) {
  if (name.size() < 5 || name.size() > 255 || !name.ends_with(".whl")) return false;
  if (!std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '+' || c == '!';
      })) {
    return false;
  }
  if (!std::isalnum(static_cast<unsigned char>(name.front()))) return false;
  const auto parts = std::count(name.begin(), name.end(), '-');
  return parts == 4 || parts == 5;
}

std::string last_segment_decoded(const std::string& url) {
  std::string path = url;
  if (const auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  const auto slash = path.rfind('/');
  return percent_decode(slash == std::string::npos ? path : path.substr(slash + 1));
}

ComponentEntry parse_entry(const nlohmann::json& item) {
  ComponentEntry e;
  auto fail = [&e](const char* field) {
    if (e.bad_field.empty()) e.bad_field = field;
  };
  e.id = text_of(item, "id");
  e.kind = text_of(item, "kind", "custom_node");
  e.target = text_of(item, "target");
  e.name = text_of(item, "name");
  if (e.name.empty()) e.name = e.target.empty() ? e.id : e.target;
  e.version = text_of(item, "version", "1.0.0");
  e.required = !item.contains("required") || !item["required"].is_boolean() || item["required"].get<bool>();
  bool bad = false;
  e.features = texts_of(item, "features", bad);
  bool bad_verify = false, bad_strip = false, bad_pip = false, bad_sources = false;
  e.verify_paths = texts_of(item, "verify_paths", bad_verify);
  e.strip_paths = texts_of(item, "strip_paths", bad_strip);
  e.pip_packages = texts_of(item, "pip_packages", bad_pip);
  e.sources = sources_of(item, bad_sources);
  e.sha256 = lower(text_of(item, "sha256"));
  if (const auto size = item.find("size"); size != item.end() && size->is_number_unsigned()) {
    e.size = size->get<std::uint64_t>();
  } else if (size != item.end() && !size->is_null() && !(size->is_number_integer() && size->get<long long>() == 0)) {
    fail("size");
  }
  e.run_requirements = item.value("run_requirements", nlohmann::json(false)) == nlohmann::json(true);
  e.pip_spec = text_of(item, "pip_spec");
  e.git = text_of(item, "git");

  if (!valid_segment(e.id)) fail("id");
  if (e.kind != "custom_node" && e.kind != "python_package" && e.kind != "runtime_file") fail("kind");
  if (e.kind == "custom_node" && !valid_segment(e.target)) fail("target");
  if (e.kind == "runtime_file" && !safe_relative(e.target)) fail("target");
  if (e.kind == "python_package" && !safe_requirement(e.target)) fail("target");
  const bool downloads = e.kind != "python_package";
  if (downloads && !e.sources.empty() && !is_hex64(e.sha256)) fail("sha256");
  if (bad_sources || (downloads && !std::all_of(e.sources.begin(), e.sources.end(),
                                                [](const ComponentSource& s) { return https_source(s.url); }))) {
    fail("sources");
  }
  if (bad_verify || !std::all_of(e.verify_paths.begin(), e.verify_paths.end(), safe_relative)) fail("verify_paths");
  if (bad_strip || !std::all_of(e.strip_paths.begin(), e.strip_paths.end(), safe_relative)) fail("strip_paths");
  if (bad_pip || !std::all_of(e.pip_packages.begin(), e.pip_packages.end(), safe_requirement)) fail("pip_packages");
  if (item.contains("pip_spec") && !item["pip_spec"].is_null() && !safe_requirement(e.pip_spec)) fail("pip_spec");

  if (const auto wheels = item.find("wheels"); wheels != item.end() && !wheels->is_null()) {
    if (!wheels->is_array()) fail("wheels");
    for (const auto& w : wheels->is_array() ? *wheels : nlohmann::json::array()) {
      if (!w.is_object()) {
        fail("wheels");
        continue;
      }
      ComponentWheel wheel;
      wheel.arch = text_of(w, "arch");
      wheel.py = text_of(w, "py");
      wheel.cuda = text_of(w, "cuda");
      wheel.sha256 = lower(text_of(w, "sha256"));
      bool bad_wheel_sources = false;
      wheel.sources = sources_of(w, bad_wheel_sources);
      if (!wheel.sources.empty()) wheel.file_name = last_segment_decoded(wheel.sources.front().url);
      if (bad_wheel_sources || !is_hex64(wheel.sha256) || !wheel_file_name(wheel.file_name) ||
          !std::all_of(wheel.sources.begin(), wheel.sources.end(),
                       [](const ComponentSource& s) { return https_source(s.url); })) {
        fail("wheels");
      }
      e.wheels.push_back(std::move(wheel));
    }
  }
  return e;
}

// Local time "YYYY-MM-DD HH:MM".
std::string local_minutes() { return format_local_time("%Y-%m-%d %H:%M"); }

nlohmann::json read_records(const fs::path& config) {
  auto doc = read_json_file(config / kComponentStateFile);
  return doc && doc->is_object() ? *doc : nlohmann::json::object();
}

std::string drop_v(std::string text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.erase(0, 1);
  return text;
}

}  // namespace

// ---------------------------------------------------------------- manifest and status

ComponentManifest parse_manifest(const nlohmann::json& doc) {
  ComponentManifest m;
  m.protected_packages = default_protected_packages();
  m.pip_mirrors = default_mirrors();
  if (!doc.is_object()) return m;
  if (doc.contains("schema") && doc["schema"].is_number_integer()) m.schema = doc["schema"].get<int>();
  m.updated = text_of(doc, "updated");
  m.min_comfyui_version = text_of(doc, "min_comfyui_version");
  bool bad = false;
  if (doc.contains("protected_packages")) m.protected_packages = texts_of(doc, "protected_packages", bad);
  if (doc.contains("pip_mirrors")) m.pip_mirrors = texts_of(doc, "pip_mirrors", bad);
  if (const auto list = doc.find("components"); list != doc.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_object() || !item.contains("id") || !item["id"].is_string() || item["id"].get<std::string>().empty()) {
        continue;
      }
      m.components.push_back(parse_entry(item));
    }
  }
  return m;
}

ComponentManifest load_manifest(const fs::path& site) {
  const auto bytes = read_file_bytes(site / "runtime_components.json");
  if (!bytes) return parse_manifest(nlohmann::json::object());
  return parse_manifest(read_json(*bytes));
}

int compare_versions(std::string_view a, std::string_view b) {
  auto runs = [](std::string_view text) {
    std::vector<unsigned long long> out;
    for (std::size_t i = 0; i < text.size();) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
        ++i;
        continue;
      }
      unsigned long long value = 0;
      for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = std::min<unsigned long long>(value * 10 + static_cast<unsigned>(text[i] - '0'), 1'000'000'000'000ULL);
      }
      out.push_back(value);
    }
    if (out.empty()) out.push_back(0);
    return out;
  };
  auto x = runs(a), y = runs(b);
  const std::size_t n = std::max(x.size(), y.size());
  x.resize(n, 0);
  y.resize(n, 0);
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool valid_segment(std::string_view text) {
  if (text.empty() || text.size() > 128 || !std::isalnum(static_cast<unsigned char>(text.front()))) return false;
  if (text.find("..") != std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c < 0x80 && (std::isalnum(c) || c == '.' || c == '_' || c == '-');
  });
}

std::string py_tag_of(const fs::path& interpreter) {
  std::error_code ec;
  auto tag_of = [](const std::string& digits) -> std::string {
    if (digits.size() < 2 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) return "";
    return "cp" + digits;
  };
  for (fs::directory_iterator it(interpreter.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("python3", 0) == 0 && name.ends_with(".dll")) {
      const std::string tag = tag_of(name.substr(6, name.size() - 10));
      if (!tag.empty()) return tag;
    }
  }
  for (const fs::path& dir : site_packages_dirs(interpreter)) {
    const std::string name = dir.parent_path().filename().string();  // python3.11
    if (name.rfind("python3.", 0) == 0) {
      const std::string tag = tag_of("3" + name.substr(8));
      if (!tag.empty()) return tag;
    }
  }
  return "";
}

std::string cuda_tag_of(const std::map<std::string, std::string>& packages) {
  const auto torch = packages.find("torch");
  if (torch == packages.end()) return "";
  const std::string version = lower(torch->second);
  const auto at = version.find("+cu");
  if (at == std::string::npos) return "";
  std::string digits;
  for (std::size_t i = at + 3; i < version.size() && std::isdigit(static_cast<unsigned char>(version[i])); ++i) {
    digits.push_back(version[i]);
  }
  return digits.empty() ? "" : "cu" + digits;
}

PythonEnv detect_python_env(const fs::path& engine, bool scan_packages) {
  PythonEnv env;
  env.arch = "linux_x86_64";
  if (engine.empty()) return env;
  env.interpreter = engine_interpreter(engine);
  if (!env.interpreter) return env;
  env.py_tag = py_tag_of(*env.interpreter);
  if (scan_packages) {
    env.packages = installed_packages(*env.interpreter);
    env.cuda_tag = cuda_tag_of(env.packages);
  }
  return env;
}

const ComponentWheel* choose_wheel(const ComponentEntry& entry, const PythonEnv& env) {
  for (const ComponentWheel& wheel : entry.wheels) {
    if (!wheel.arch.empty() && wheel.arch != env.arch) continue;
    if (!wheel.py.empty() && !env.py_tag.empty() && wheel.py != env.py_tag) continue;
    if (!wheel.cuda.empty() && !env.cuda_tag.empty() && lower(wheel.cuda) != lower(env.cuda_tag)) continue;
    if (wheel.sources.empty()) continue;
    return &wheel;
  }
  return nullptr;
}

ComponentState inspect_component(const ComponentEntry& e, const fs::path& engine, const PythonEnv& env,
                                 const nlohmann::json& records) {
  ComponentState s;
  s.status = "missing";
  std::error_code ec;
  const bool fit = e.bad_field.empty();
  const std::string bad_detail = "清单字段无效：" + e.bad_field;
  if (e.kind == "python_package") {
    s.syncable = fit && (choose_wheel(e, env) != nullptr || !e.pip_spec.empty());
    const auto it = env.packages.find(normalise_package_name(e.target));
    if (it == env.packages.end()) {
      s.detail = fit ? "未安装" : bad_detail;
      return s;
    }
    s.installed_version = it->second;
    if (compare_versions(it->second, e.version) < 0) {
      s.status = "outdated";
      s.detail = "当前 " + it->second + "，需 ≥ " + e.version;
    } else {
      s.status = "installed";
      s.detail = "已安装 · v" + it->second;
    }
    return s;
  }
  s.syncable = fit && !e.sources.empty();
  if (engine.empty() || !fs::is_directory(engine, ec)) {
    s.detail = "未绑定 ComfyUI 目录";
    return s;
  }
  if (e.kind == "runtime_file") {
    if (!safe_relative(e.target)) {
      s.detail = "配置文件路径无效：" + e.target;
      return s;
    }
    const fs::path path = engine / fs::path(e.target);
    if (!fs::is_regular_file(path, ec)) {
      s.detail = fit ? "缺失配置文件" : bad_detail;
      return s;
    }
    if (is_hex64(e.sha256)) {
      const auto bytes = read_file_bytes(path);
      if (!bytes || sha256_hex(*bytes) != e.sha256) {
        s.status = "outdated";
        s.detail = "配置需更新";
        return s;
      }
    }
    s.status = "installed";
    s.detail = "已就绪";
    return s;
  }
  if (!valid_segment(e.target)) {
    s.detail = "插件目录名无效：" + e.target;
    return s;
  }
  const fs::path path = engine / "custom_nodes" / e.target;
  const auto kind = fs::symlink_status(path, ec).type();
  if (kind == fs::file_type::not_found || kind == fs::file_type::none) {
    s.detail = fit ? "未安装" : bad_detail;
    return s;
  }
  if (fs::is_directory(path, ec)) {
    for (const std::string& rel : e.verify_paths) {
      if (!fs::exists(path / fs::path(rel), ec)) {
        s.detail = "插件文件不完整";
        return s;
      }
    }
    if (const auto marker = read_json_file(path / kMarker); marker && marker->is_object()) {
      s.installed_version = text_of(*marker, "version");
    }
  }
  if (s.installed_version.empty()) {
    if (const auto record = records.find(e.id); record != records.end() && record->is_object()) {
      s.installed_version = text_of(*record, "version");
    }
  }
  if (!s.installed_version.empty() && !e.version.empty() && s.syncable &&
      compare_versions(s.installed_version, e.version) < 0) {
    s.status = "outdated";
    s.detail = "可升级 " + s.installed_version + " → " + e.version;
    return s;
  }
  s.status = "installed";
  s.detail = "已就绪";
  if (!s.installed_version.empty()) s.detail += " · v" + s.installed_version;
  return s;
}

PercentStep percent_plan(int index, int count) {
  count = std::max(count, 1);
  return {18 + index * 56 / count, std::max(8, 56 / count)};
}

namespace {

struct Inspected {
  ComponentManifest manifest;
  PythonEnv env;
  bool supported = false;
  std::string current_version;
  bool outdated_engine = false;
  std::vector<std::pair<std::size_t, ComponentState>> items;  // index into manifest.components
  const ComponentEntry& entry(std::size_t index) const { return manifest.components[index]; }
};

Inspected inspect_all(const fs::path& site, const fs::path& engine, const fs::path& config, bool always_scan) {
  Inspected in;
  in.manifest = load_manifest(site);
  const bool scan = always_scan || std::any_of(in.manifest.components.begin(), in.manifest.components.end(),
                                               [](const ComponentEntry& e) { return e.kind == "python_package"; });
  std::error_code ec;
  const bool bound = !engine.empty() && fs::is_directory(engine, ec);
  if (bound) in.env = detect_python_env(engine, scan);
  in.env.arch = "linux_x86_64";
  in.supported = bound && in.env.interpreter.has_value();
  if (bound) {
    const std::string version = engine::version_from_folder(engine.string());
    if (!version.empty()) in.current_version = "v" + drop_v(version);
  }
  in.outdated_engine = !in.current_version.empty() && !in.manifest.min_comfyui_version.empty() &&
                       compare_versions(drop_v(in.current_version), drop_v(in.manifest.min_comfyui_version)) < 0;
  const nlohmann::json records = read_records(config);
  for (std::size_t i = 0; i < in.manifest.components.size(); ++i) {
    in.items.emplace_back(i, inspect_component(in.manifest.components[i], bound ? engine : fs::path(), in.env, records));
  }
  return in;
}

bool pending(const ComponentEntry& e, const ComponentState& s) { return e.required && s.status != "installed"; }

}  // namespace

nlohmann::ordered_json status(const fs::path& site, const fs::path& engine, const fs::path& config) {
  const Inspected in = inspect_all(site, engine, config, true);
  nlohmann::ordered_json reply;
  reply["schema"] = in.manifest.schema;
  reply["updated"] = in.manifest.updated;
  reply["supported"] = in.supported;
  reply["py_tag"] = in.env.py_tag;
  reply["cuda_tag"] = in.env.cuda_tag;
  reply["min_comfyui_version"] = in.manifest.min_comfyui_version;
  reply["current_comfyui_version"] = in.current_version;
  reply["comfyui_outdated"] = in.outdated_engine;
  int ready = 0, missing = 0, outdated = 0, pending_count = 0, syncable = 0;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& [index, s] : in.items) {
    const ComponentEntry* e = &in.entry(index);
    if (s.status == "installed") ++ready;
    if (s.status == "missing") ++missing;
    if (s.status == "outdated") ++outdated;
    if (pending(*e, s)) {
      ++pending_count;
      if (s.syncable) ++syncable;
    }
    nlohmann::ordered_json item;
    item["id"] = e->id;
    item["name"] = e->name;
    item["kind"] = e->kind;
    item["target"] = e->target;
    item["version"] = e->version;
    item["installed_version"] = s.installed_version;
    item["required"] = e->required;
    item["features"] = e->features;
    item["status"] = s.status;
    item["installed"] = s.status == "installed";
    item["syncable"] = s.syncable;
    item["detail"] = s.detail;
    item["size_hint"] = e->size;
    items.push_back(std::move(item));
  }
  reply["total_count"] = in.items.size();
  reply["ready_count"] = ready;
  reply["missing_count"] = missing;
  reply["outdated_count"] = outdated;
  reply["pending_count"] = pending_count;
  reply["syncable_count"] = syncable;
  reply["all_ready"] = pending_count == 0;
  reply["needs_attention"] = pending_count > 0 || in.outdated_engine;
  reply["components"] = std::move(items);
  reply["task"] = current_task();
  return reply;
}

nlohmann::ordered_json preflight_summary(const fs::path& site, const fs::path& engine, const fs::path& config) {
  const Inspected in = inspect_all(site, engine, config, false);
  int pending_count = 0, syncable = 0;
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  for (const auto& [index, s] : in.items) {
    const ComponentEntry* e = &in.entry(index);
    if (!pending(*e, s)) continue;
    ++pending_count;
    if (s.syncable) ++syncable;
    if (names.size() < 8) names.push_back(e->name);
  }
  nlohmann::ordered_json reply;
  reply["comfyui_outdated"] = in.outdated_engine;
  reply["current_comfyui_version"] = in.current_version;
  reply["min_comfyui_version"] = in.manifest.min_comfyui_version;
  reply["pending_count"] = pending_count;
  reply["syncable_count"] = syncable;
  reply["pending_names"] = std::move(names);
  reply["needs_attention"] = pending_count > 0 || in.outdated_engine;
  return reply;
}

std::string requirements_without_options(std::string_view text, std::vector<std::string>& dropped) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string_view trimmed = trim_ascii(line);
    if (!trimmed.empty() && trimmed.front() == '-') {
      dropped.push_back(line);
    } else {
      out += line + "\n";
    }
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------- backups

namespace {

constexpr std::string_view kBakInfix = ".quorvel-bak-";
constexpr std::string_view kNewInfix = ".quorvel-new";

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// "<name>.quorvel-new-<this process's id>": a copy being written beside its target. The id lets
// a later start tell a copy cut short by a kill from one a running process still writes.
std::string partial_copy_name(const std::string& name) {
  return name + std::string(kNewInfix) + "-" + std::to_string(platform::current_process_id());
}

// The owner of a partial copy named after `base`: its id, 0 for the older "<base>.quorvel-new"
// without one; nothing for any other name.
std::optional<platform::ProcessId> partial_copy_owner(std::string_view name, std::string_view base) {
  if (!name.starts_with(base) || !name.substr(base.size()).starts_with(kNewInfix)) return std::nullopt;
  const std::string_view rest = name.substr(base.size() + kNewInfix.size());
  if (rest.empty()) return 0;
  if (rest.front() != '-') return std::nullopt;
  return platform::process_id_from_text(rest.substr(1));
}

// Whether the plugin at `path` is whole: a single-file plugin is a file, a folder plugin a
// folder holding every verify path of its entry. Without an entry, being there is enough.
bool complete_plugin(const fs::path& path, const ComponentEntry* entry) {
  std::error_code ec;
  if (!entry) return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
  if (entry->target.ends_with(".py")) return fs::is_regular_file(path, ec);
  if (!fs::is_directory(path, ec)) return false;
  return std::all_of(entry->verify_paths.begin(), entry->verify_paths.end(),
                     [&](const std::string& rel) { return fs::exists(path / fs::path(rel), ec); });
}

}  // namespace

void heal_backups(const fs::path& engine, const fs::path& config, const ComponentManifest& manifest) {
  const fs::path nodes = engine / "custom_nodes";
  // First the swap a kill cut short: its new copy is named like a partial copy below.
  repair_swap(engine, config);
  // Copies across file systems cut short: ".<target>.quorvel-new[-<id>]".
  platform::remove_leftovers(nodes, [](std::string_view name) -> std::optional<platform::ProcessId> {
    const auto at = name.rfind(kNewInfix);
    if (!name.starts_with('.') || at == std::string_view::npos || at < 2) return std::nullopt;
    return partial_copy_owner(name, name.substr(0, at));
  });

  // Backups ".<target>.quorvel-bak-<epoch>" by target, newest first.
  std::map<std::string, std::vector<std::pair<long long, fs::path>>> backups;
  std::error_code ec;
  for (fs::directory_iterator it(nodes, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto at = name.rfind(kBakInfix);
    if (name.size() < 2 || name.front() != '.' || at == std::string::npos || at < 2) continue;
    const auto epoch = parse_digits(std::string_view(name).substr(at + kBakInfix.size()));
    const std::string target = name.substr(1, at - 1);
    if (!epoch || *epoch > 0x7fffffffffffffffULL || !valid_segment(target)) continue;
    backups[target].emplace_back(static_cast<long long>(*epoch), it->path());
  }
  for (auto& [target, found] : backups) {
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    const auto entry = std::find_if(manifest.components.begin(), manifest.components.end(), [&](const ComponentEntry& e) {
      return e.kind == "custom_node" && e.target == target;
    });
    const fs::path place = nodes / target;
    std::error_code check;
    const bool present = fs::symlink_status(place, check).type() != fs::file_type::not_found;
    // A complete target: the install ended, only the deletion of its backup was cut short.
    // Missing or incomplete: the install, or the undoing of a failed one, was: the newest
    // backup comes back.
    if (!present || !complete_plugin(place, entry == manifest.components.end() ? nullptr : &*entry)) {
      if (present) remove_quietly(place);
      std::error_code moved;
      fs::rename(found.front().second, place, moved);
      if (!moved) {
        std::fprintf(stderr, "runtime components: restored %s from an interrupted install\n", target.c_str());
        found.erase(found.begin());
      }
    }
    for (const auto& [epoch, backup] : found) remove_quietly(backup);
  }

  for (const ComponentEntry& e : manifest.components) {
    if (e.kind != "runtime_file" || !safe_relative(e.target)) continue;
    const fs::path target = engine / fs::path(e.target);
    const std::string file_name = target.filename().string();
    platform::remove_leftovers(target.parent_path(), [&file_name](std::string_view name) {
      return partial_copy_owner(name, file_name);
    });
    // Its backup is a copy: a target still there is whole (the new file is renamed over it).
    const fs::path backup = target.string() + ".quorvel-bak";
    std::error_code check;
    if (!fs::is_regular_file(backup, check)) continue;
    if (fs::symlink_status(target, check).type() == fs::file_type::not_found) {
      fs::rename(backup, target, check);
    } else {
      fs::remove(backup, check);
    }
  }
}

// ---------------------------------------------------------------- the task

namespace {

struct Task {
  std::string state = "idle";
  int percent = 0;
  std::string message, warning;
  int total = 0, completed = 0;
  std::string current_id, current_name;
  std::vector<std::string> installed_ids;
  bool restarted = false;
  std::optional<double> started_at, finished_at;
};

std::recursive_mutex& task_lock() {
  static std::recursive_mutex lock;
  return lock;
}
Task& task() {
  static Task t;
  return t;
}

nlohmann::ordered_json task_json(const Task& t) {
  nlohmann::ordered_json j;
  j["state"] = t.state;
  j["percent"] = t.percent;
  j["message"] = t.message;
  j["warning"] = t.warning;
  j["total"] = t.total;
  j["completed"] = t.completed;
  j["current_id"] = t.current_id;
  j["current_name"] = t.current_name;
  j["installed_ids"] = t.installed_ids;
  j["restarted"] = t.restarted;
  j["started_at"] = t.started_at ? nlohmann::ordered_json(*t.started_at) : nlohmann::ordered_json();
  j["finished_at"] = t.finished_at ? nlohmann::ordered_json(*t.finished_at) : nlohmann::ordered_json();
  return j;
}

void publish(const std::string& state, int percent, const std::string& message) {
  std::lock_guard guard(task_lock());
  task().state = state;
  task().percent = percent;
  task().message = message;
}

bool running(const Task& t) { return t.state != "idle" && t.state != "done" && t.state != "error"; }

constexpr std::string_view kSyncFailed = "插件同步失败，请稍后重试";
constexpr std::string_view kInstallFailed = "安装失败";
constexpr std::string_view kLogTag = "runtime components";

// A failure whose text is for the user: it names the component or the source. Anything else
// thrown in the worker is technical and ends the task with the safe-message rule.
struct SyncFailure : ValidationError {
  using ValidationError::ValidationError;
};

struct Stopped : SyncFailure {
  Stopped() : SyncFailure("插件同步已中止：服务正在退出") {}
};

std::string hash_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("read", path, std::make_error_code(std::errc::io_error));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(kHashPiece);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string fetch_reason(const net::FetchError& e) {
  switch (e.kind) {
    case net::FetchFailure::timed_out: return "连接超时";
    case net::FetchFailure::too_large: return "文件超出声明的大小";
    case net::FetchFailure::too_many_redirects: return "重定向次数过多";
    case net::FetchFailure::refused_scheme: return "只允许 HTTPS 下载";
    case net::FetchFailure::not_found: return "无法解析服务器地址";
    case net::FetchFailure::cancelled: return "已取消";
    case net::FetchFailure::file: return "无法保存下载的文件";
    default: return "网络连接失败";
  }
}

// A component's record: in the state file, and as the marker inside a plugin folder.
nlohmann::ordered_json record_of(const ComponentEntry& e, const std::string& digest) {
  return {{"id", e.id}, {"version", e.version}, {"sha256", digest}, {"installed_at", local_minutes()}};
}

// A download copied whole beside `target` under a partial copy's name made of `name`. A failed
// write throws its own error (a full disk says so) and leaves nothing.
fs::path stage_copy(const fs::path& download, const fs::path& target, const std::string& name) {
  const fs::path staged = target.parent_path() / partial_copy_name(name);
  remove_quietly(staged);
  std::uint64_t copied = 0;
  if (const std::error_code ec = platform::durable_copy(download, staged, 0644, copied)) {
    remove_quietly(staged);
    throw fs::filesystem_error("copy", download, staged, ec);
  }
  return staged;
}

// ".<name>.quorvel-bak-<epoch seconds>" beside `target`, nothing there.
fs::path fresh_backup_name(const fs::path& target) {
  const auto epoch =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path backup =
      target.parent_path() / ("." + target.filename().string() + std::string(kBakInfix) + std::to_string(epoch));
  remove_quietly(backup);
  return backup;
}

class Worker {
 public:
  Worker(SyncContext context, ComponentManifest manifest, PythonEnv env, std::vector<ComponentEntry> targets)
      : c_(std::move(context)), m_(std::move(manifest)), env_(std::move(env)), targets_(std::move(targets)) {}

  void run();

 private:
  bool stopping() const { return c_.wait_for_stop && c_.wait_for_stop(std::chrono::milliseconds(0)); }
  void check_stop() const {
    if (stopping()) throw Stopped();
  }
  // The steps of a run, in order.
  void stop_engine();
  void make_temp_folder();
  void install_components();
  void sync_dependencies();
  bool restart_engine();
  void finish(bool restarted);
  void fail(const std::exception& error);

  void install(const ComponentEntry& e, int index);
  std::string download(const ComponentEntry& e, const std::vector<ComponentSource>& sources, const std::string& sha256,
                       std::uint64_t size, const fs::path& file, int index);
  void install_custom_node(const ComponentEntry& e, int index);
  fs::path unpack_plugin(const ComponentEntry& e, const fs::path& archive, const fs::path& staging,
                         const nlohmann::ordered_json& marker);
  void collect_dependencies(const ComponentEntry& e);
  void install_package(const ComponentEntry& e, int index);
  void install_runtime_file(const ComponentEntry& e, int index);
  void run_pip(const std::vector<std::string>& args, bool local_wheel);
  std::string outcome_note() const;
  std::string joined_warnings() const;

  SyncContext c_;
  ComponentManifest m_;
  PythonEnv env_;
  std::vector<ComponentEntry> targets_;
  fs::path temp_, constraints_;
  int count_ = 0;
  int pip_runs_ = 0;
  bool engine_ran_ = false;
  std::vector<std::string> warnings_;
  std::vector<std::string> packages_;
  std::vector<std::pair<std::string, fs::path>> requirement_files_;  // plugin folder name, copy
};

std::string Worker::download(const ComponentEntry& e, const std::vector<ComponentSource>& sources,
                             const std::string& sha256, std::uint64_t size, const fs::path& file, int index) {
  if (sources.empty()) throw SyncFailure("该插件未配置下载地址");
  const PercentStep step = percent_plan(index, count_);
  const std::string position = std::to_string(index + 1) + "/" + std::to_string(count_);
  const fs::path part = file.string() + ".part";
  std::string last_error;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    check_stop();
    const ComponentSource& source = sources[i];
    const std::string label = source.label.empty() ? "镜像源 " + std::to_string(i + 1) : source.label;
    if (!https_source(source.url)) {
      last_error = "无效的下载地址：" + source.url;
      continue;
    }
    publish("downloading", std::min(76, step.base), "正在从 " + label + " 下载（" + position + "）：" + e.name);
    remove_quietly(part);
    try {
      net::Request request;
      request.url = source.url;
      request.headers = {kUserAgent};
      request.max_redirects = 5;
      request.rule.schemes = {"https"};
      request.limits.connect = std::chrono::seconds(30);
      request.limits.no_data = std::chrono::seconds(30);
      request.limits.max_bytes = size > 0 ? std::min(size, kDownloadCap) : kDownloadCap;
      request.file = net::FileSink{part};
      int last_percent = -1;
      request.progress = [&](const net::Progress& p) {
        if (p.expected && *p.expected > 0) {
          const double fraction = std::min(1.0, static_cast<double>(p.received) / static_cast<double>(*p.expected));
          const int percent = std::min(76, step.base + static_cast<int>(fraction * step.span * 0.7));
          if (percent != last_percent) {
            last_percent = percent;
            publish("downloading", percent, "正在从 " + label + " 下载（" + position + "）：" + e.name);
          }
        }
        return !stopping();
      };
      const net::Response response = net::fetch(request);
      if (response.status < 200 || response.status >= 300) {
        throw SyncFailure(label + " 下载失败（HTTP " + std::to_string(response.status) + "）");
      }
      const std::string digest = hash_file(part);
      if (digest != sha256) throw SyncFailure(label + " 校验失败（SHA256 不匹配）");
      fs::rename(part, file);
      return digest;
    } catch (const net::FetchError& error) {
      remove_quietly(part);
      check_stop();
      // Another source would fill the same disk.
      if (error.kind == net::FetchFailure::file &&
          is_disk_full(std::error_code(error.error_number, std::generic_category()))) {
        throw std::system_error(error.error_number, std::generic_category(), error.what());
      }
      last_error = label + " 下载失败：" + fetch_reason(error);
    } catch (const SyncFailure& error) {
      remove_quietly(part);
      last_error = error.what();
    } catch (const std::system_error& error) {
      remove_quietly(part);
      if (is_disk_full(error.code())) throw;
      std::fprintf(stderr, "%s: %s: %s\n", kLogTag.data(), label.c_str(), error.what());
      last_error = label + " 下载失败：无法保存下载的文件";
    }
  }
  throw SyncFailure("所有下载源均不可用：" + last_error);
}

void Worker::install_custom_node(const ComponentEntry& e, int index) {
  const fs::path nodes = c_.engine / "custom_nodes";
  fs::create_directories(nodes);
  const bool single_file = e.target.ends_with(".py");
  const fs::path file = temp_ / (e.id + (single_file ? ".py" : ".zip"));
  const std::string digest = download(e, e.sources, e.sha256, e.size, file, index);
  const PercentStep step = percent_plan(index, count_);
  publish("installing", std::min(76, step.base + step.span * 3 / 4), "正在校验并安装：" + e.name);
  check_stop();
  ComponentSwap swap;
  swap.target = nodes / e.target;
  swap.record = record_of(e, digest);
  if (single_file) {
    swap.staged = swap.staging = stage_copy(file, swap.target, "." + e.target);
  } else {
    swap.staging = nodes / partial_copy_name("." + e.target);
    swap.staged = unpack_plugin(e, file, swap.staging, swap.record);
  }
  if (stopping()) {
    remove_quietly(swap.staging);
    throw Stopped();
  }
  swap.backup = fresh_backup_name(swap.target);
  swap_in(c_.engine, c_.config, swap);
}

// Extracts the plugin archive into `staging` beside its place, strips it, checks it and marks
// it; answers the plugin's root there. On failure nothing of `staging` stays.
fs::path Worker::unpack_plugin(const ComponentEntry& e, const fs::path& archive, const fs::path& staging,
                               const nlohmann::ordered_json& marker) {
  remove_quietly(staging);
  try {
    fs::create_directory(staging);
    safe_extract_zip(archive, staging);
    remove_quietly(archive);
    const fs::path root = extracted_root(staging);
    std::vector<std::string> strip = e.strip_paths;
    strip.insert(strip.end(), {".git", ".github"});
    for (const std::string& rel : strip) remove_quietly(root / fs::path(rel));
    std::vector<fs::path> caches;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && it->path().filename() == "__pycache__") {
        caches.push_back(it->path());
        it.disable_recursion_pending();
      }
    }
    for (const fs::path& cache : caches) remove_quietly(cache);
    for (const std::string& rel : e.verify_paths) {
      if (!fs::exists(root / fs::path(rel), ec)) throw SyncFailure("插件包校验失败，缺少必需文件：" + rel);
    }
    write_json_atomic(root / kMarker, marker);
    return root;
  } catch (...) {
    remove_quietly(staging);
    throw;
  }
}

void Worker::install_package(const ComponentEntry& e, int index) {
  if (const ComponentWheel* wheel = choose_wheel(e, env_)) {
    const fs::path file = temp_ / wheel->file_name;
    const std::string digest = download(e, wheel->sources, wheel->sha256, 0, file, index);
    try {
      run_pip({"--no-deps", file.string()}, true);
    } catch (const Stopped&) {
      throw;
    } catch (const SyncFailure& error) {
      throw SyncFailure(std::string("安装预编译插件依赖失败：") + error.what());
    }
    write_component_record(c_.config, record_of(e, digest));
    return;
  }
  if (e.pip_spec.empty()) {
    throw SyncFailure("插件 " + e.name + " 缺少适配当前环境的安装包（" + env_.py_tag + "/" + env_.cuda_tag + "）");
  }
  try {
    run_pip({e.pip_spec}, false);
  } catch (const Stopped&) {
    throw;
  } catch (const SyncFailure& error) {
    throw SyncFailure(std::string("安装 Python 依赖失败：") + error.what());
  }
  write_component_record(c_.config, record_of(e, ""));
}

void Worker::install_runtime_file(const ComponentEntry& e, int index) {
  const fs::path file = temp_ / (e.id + ".bin");
  const std::string digest = download(e, e.sources, e.sha256, e.size, file, index);
  check_stop();
  const fs::path target = c_.engine / fs::path(e.target);
  // The target must stay inside the engine folder once its folders are resolved.
  fs::create_directories(target.parent_path());
  const fs::path root = fs::canonical(c_.engine);
  const fs::path parent = fs::canonical(target.parent_path());
  if (std::mismatch(root.begin(), root.end(), parent.begin(), parent.end()).first != root.end()) {
    throw SyncFailure("配置文件路径无效：" + e.target);
  }
  fs::create_directories(c_.engine / "custom_nodes");
  ComponentSwap swap;
  swap.target = target;
  swap.record = record_of(e, digest);
  swap.backup = target.string() + ".quorvel-bak";
  remove_quietly(swap.backup);
  swap.staged = swap.staging = stage_copy(file, target, target.filename().string());
  swap_in(c_.engine, c_.config, swap);
}

void Worker::run_pip(const std::vector<std::string>& args, bool local_wheel) {
  std::string last = "没有可用的 HTTPS 软件包索引";
  for (const std::string& index : m_.pip_mirrors) {
    if (!https_source(index)) continue;
    check_stop();
    platform::SpawnOptions options;
    options.argv = {env_.interpreter->string(), "-s", "-m", "pip", "install", "--disable-pip-version-check", "--no-input"};
    std::error_code ec;
    if (fs::exists(constraints_, ec)) options.argv.insert(options.argv.end(), {"-c", constraints_.string()});
    options.argv.insert(options.argv.end(), {"-i", index});
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env_set = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}};
    options.out = platform::Output::File;
    options.err = platform::Output::File;
    options.output_file = temp_ / ("pip-" + std::to_string(++pip_runs_) + ".log");
    // An installer a killed backend left at work ends first; meanwhile the task says so.
    std::string shown;
    InstallerWaits waits;
    waits.earlier_at_work = [&shown] {
      std::lock_guard guard(task_lock());
      shown = task().message;
      task().message = kEarlierInstallerMessage;
    };
    waits.earlier_gone = [&shown] {
      std::lock_guard guard(task_lock());
      task().message = shown;
    };
    waits.stop_requested = [this] { return stopping(); };
    const InstallerRun run = run_installer_alone(c_.config, options, c_.installer_limit, waits);
    if (run.stopped) throw Stopped();
    const std::optional<int> code = run.exit_code;
    if (run.spawn_error) {
      last = "无法启动 Python：" + run.spawn_error.message();
      if (local_wheel) break;
      continue;
    }
    if (!code) {
      last = "安装超时（" + std::to_string(c_.installer_limit.count() / 1000) + " 秒）";
    } else if (*code == 0) {
      return;
    } else {
      last = "pip exit " + std::to_string(*code);
      if (const auto output = read_file_bytes(options.output_file)) {
        std::string text = utf8_with_replacement(*output);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        const auto line_start = text.find_last_of('\n');
        const std::string tail = line_start == std::string::npos ? text : text.substr(line_start + 1);
        const std::string line(trim_ascii(tail));
        if (!line.empty()) last = line;
      }
    }
    if (local_wheel) break;
  }
  throw SyncFailure(last);
}

void Worker::run() {
  count_ = static_cast<int>(targets_.size());
  struct Cleanup {
    const fs::path& path;
    ~Cleanup() { remove_quietly(path); }
  } cleanup{temp_};
  try {
    stop_engine();
    make_temp_folder();
    install_components();
    sync_dependencies();
    finish(restart_engine());
  } catch (const std::exception& error) {
    fail(error);
  }
}

void Worker::stop_engine() {
  publish("preparing", 8, "正在准备同步环境…");
  check_stop();
  const engine::ComfyStatus current = engine::read_status_and_adopt(c_.place);
  if (current.online || current.state == "starting") {
    if (!current.controllable) throw SyncFailure("检测到非羽澄启动的 ComfyUI 正在运行，请先手动关闭后再同步插件");
    publish("preparing", 14, "正在安全停止 ComfyUI…");
    engine::control_and_adopt(c_.place, "stop", false, nlohmann::json());
    engine_ran_ = true;
  }
  check_stop();
}

void Worker::make_temp_folder() {
  std::error_code made;
  temp_ = platform::make_temp_folder(kComponentTempPrefix, made);
  if (made && is_disk_full(made)) throw std::system_error(made, "temporary folder");
  if (made) throw SyncFailure("无法创建临时目录");
  constraints_ = build_constraints_file(*env_.interpreter, m_.protected_packages, temp_);
}

void Worker::install_components() {
  for (int i = 0; i < count_; ++i) {
    const ComponentEntry& e = targets_[static_cast<std::size_t>(i)];
    check_stop();
    heal_backups(c_.engine, c_.config, m_);
    {
      std::lock_guard guard(task_lock());
      task().state = "downloading";
      task().percent = percent_plan(i, count_).base;
      task().message = "正在下载插件（" + std::to_string(i + 1) + "/" + std::to_string(count_) + "）：" + e.name;
      task().current_id = e.id;
      task().current_name = e.name;
      task().completed = i;
    }
    install(e, i);
    std::lock_guard guard(task_lock());
    task().completed = i + 1;
    task().installed_ids.push_back(e.id);
  }
}

// Installs one component and records it.
void Worker::install(const ComponentEntry& e, int index) {
  if (e.kind == "python_package") {
    install_package(e, index);
  } else if (e.kind == "runtime_file") {
    install_runtime_file(e, index);
  } else {
    install_custom_node(e, index);
    collect_dependencies(e);
  }
}

// A plugin's packages (each once) and, when asked, its requirements.txt without option lines.
void Worker::collect_dependencies(const ComponentEntry& e) {
  for (const std::string& p : e.pip_packages) {
    if (std::find(packages_.begin(), packages_.end(), p) == packages_.end()) packages_.push_back(p);
  }
  const fs::path requirements = c_.engine / "custom_nodes" / e.target / "requirements.txt";
  std::error_code ec;
  if (!e.run_requirements || !fs::is_regular_file(requirements, ec)) return;
  std::vector<std::string> dropped;
  const std::string kept = requirements_without_options(read_file_bytes(requirements).value_or(""), dropped);
  for (const std::string& line : dropped) {
    std::fprintf(stderr, "runtime components: %s requirements.txt: option line left out: %s\n", e.target.c_str(),
                 line.c_str());
  }
  const fs::path copy = temp_ / (e.id + "-requirements.txt");
  if (const std::error_code failed = write_file_atomic(copy, kept, {.sync = false})) {
    throw fs::filesystem_error("write", copy, failed);
  }
  requirement_files_.emplace_back(e.target, copy);
}

void Worker::sync_dependencies() {
  if (packages_.empty() && requirement_files_.empty()) return;
  publish("syncing_deps", 80, "正在锁版本同步 Python 依赖（保护 PyTorch/CUDA）…");
  auto attempt = [this](const std::vector<std::string>& args, const std::string& prefix) {
    try {
      run_pip(args, false);
    } catch (const Stopped&) {
      throw;
    } catch (const SyncFailure& error) {
      warnings_.push_back(prefix + error.what());
    } catch (const std::exception& error) {
      warnings_.push_back(prefix + task_failure_message(error, kInstallFailed, kLogTag));
    }
  };
  if (!packages_.empty()) attempt(packages_, "部分 Python 依赖同步异常：");
  for (const auto& [folder, copy] : requirement_files_) attempt({"-r", copy.string()}, folder + " 依赖同步异常：");
}

bool Worker::restart_engine() {
  if (!engine_ran_) return false;
  check_stop();
  publish("restarting", 92, "正在重启 ComfyUI 以加载新插件…");
  try {
    engine::control_and_adopt(c_.place, "start", false, nlohmann::json());
    return true;
  } catch (const std::exception& error) {
    warnings_.push_back("插件已安装，但自动重启 ComfyUI 失败：" + task_failure_message(error, "启动失败，请查看启动日志", kLogTag));
    return false;
  }
}

std::string Worker::joined_warnings() const {
  std::string joined;
  for (const std::string& w : warnings_) joined += (joined.empty() ? "" : "；") + w;
  return joined;
}

void Worker::finish(bool restarted) {
  std::lock_guard guard(task_lock());
  Task& t = task();
  t.state = "done";
  t.percent = 100;
  t.message = "已同步 " + std::to_string(t.installed_ids.size()) + " 个插件";
  t.restarted = restarted;
  t.warning = joined_warnings();
  t.finished_at = engine::epoch_now();
}

// Which of several components are in place and which are not: "（已同步：A、B；未同步：C）".
// Of one, the failure's own text says enough.
std::string Worker::outcome_note() const {
  if (count_ < 2) return "";
  std::size_t installed = 0;
  {
    std::lock_guard guard(task_lock());
    installed = task().installed_ids.size();
  }
  auto names = [this](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (out.empty() ? "" : "、") + targets_[i].name;
    return out;
  };
  std::string note;
  if (installed > 0) note += "已同步：" + names(0, installed);
  if (installed < targets_.size()) note += (note.empty() ? "" : "；") + std::string("未同步：") + names(installed, targets_.size());
  return "（" + note + "）";
}

void Worker::fail(const std::exception& error) {
  if (engine_ran_ && !stopping()) {
    try {
      engine::control_and_adopt(c_.place, "start", false, nlohmann::json());
    } catch (const std::exception&) {
    }
  }
  const std::string message =
      task_failure_message(error, kSyncFailed, "runtime components: sync failed") + outcome_note();
  std::lock_guard guard(task_lock());
  Task& t = task();
  t.state = "error";
  t.message = message;
  t.warning = joined_warnings();
  t.finished_at = engine::epoch_now();
}

}  // namespace

nlohmann::ordered_json current_task() {
  std::lock_guard guard(task_lock());
  return task_json(task());
}

nlohmann::ordered_json start_sync(const std::optional<std::vector<std::string>>& ids, const SyncContext& context) {
  // The look at other work (the busy check) and the claim (the running task) are one step for the
  // engine version switch.
  std::lock_guard claim(folder_work_claim());
  std::lock_guard guard(task_lock());
  if (running(task())) return task_json(task());
  if (context.busy_problem) {
    if (const auto problem = context.busy_problem()) throw BusyError(*problem);
  }
  std::error_code ec;
  if (context.engine.empty() || !fs::is_directory(context.engine, ec)) throw ValidationError("未找到有效的 ComfyUI 目录");
  Inspected in = inspect_all(context.site, context.engine, context.config, true);
  if (!in.supported) throw ValidationError(kNoPython);
  heal_backups(context.engine, context.config, in.manifest);
  std::vector<ComponentEntry> targets;
  for (const auto& [index, s] : in.items) {
    const ComponentEntry* e = &in.entry(index);
    if (!s.syncable) continue;
    if (ids ? std::find(ids->begin(), ids->end(), e->id) != ids->end() : s.status != "installed") targets.push_back(*e);
  }
  if (targets.empty()) throw ValidationError("当前没有可自动下载的待同步插件");
  Task fresh;
  fresh.state = "preparing";
  fresh.percent = 4;
  fresh.message = "正在初始化插件同步任务…";
  fresh.total = static_cast<int>(targets.size());
  fresh.started_at = engine::epoch_now();
  task() = fresh;
  auto worker = std::make_shared<Worker>(context, in.manifest, in.env, std::move(targets));
  std::thread([worker] {
    try {
      worker->run();
    } catch (...) {
      std::lock_guard inner(task_lock());
      task().state = "error";
      task().message = std::string(kSyncFailed);
    }
  }).detach();
  return task_json(task());
}

bool sync_running() {
  std::lock_guard guard(task_lock());
  return running(task());
}

nlohmann::ordered_json reset_idle() {
  std::lock_guard guard(task_lock());
  if (task().state == "done" || task().state == "error") task() = Task{};
  return task_json(task());
}

// ---------------------------------------------------------------- routes

namespace {

fs::path saved_engine() {
  const std::string dir = engine::read_settings().comfy_dir;
  return dir.empty() ? fs::path() : fs::path(dir);
}

std::optional<Response> components_status_route(Request&, const ServiceContext& service) {
  return Response::json(200, status(service.site, saved_engine(), service.folders.config_dir));
}

std::optional<Response> sync_route(Request& request, const ServiceContext& service) {
  std::optional<std::vector<std::string>> ids;
  if (request.json.is_object()) {
    if (const auto it = request.json.find("ids"); it != request.json.end() && !it->is_null()) {
      if (!it->is_array()) throw std::invalid_argument("ids is not a list");
      std::vector<std::string> list;
      for (const auto& id : *it) list.push_back(id.get<std::string>());
      if (!list.empty()) ids = std::move(list);
    }
  } else if (!request.json.is_null()) {
    throw std::invalid_argument("the body is not an object");
  }
  SyncContext context;
  context.site = service.site;
  context.engine = saved_engine();
  context.config = service.folders.config_dir;
  context.place = service.engine_place();
  const engine::EnginePlace place = context.place;
  context.busy_problem = [place] { return update_queue_problem(place); };
  context.wait_for_stop = service.wait_for_stop;
  const nlohmann::ordered_json started = start_sync(ids, context);
  return Response::json(200, nlohmann::ordered_json{{"ok", true}, {"task", started}});
}

std::optional<Response> components_reset_route(Request&, const ServiceContext&) {
  return Response::json(200, reset_idle());
}

}  // namespace

void register_component_routes(ServiceContext& service) {
  service.add_route(system_route("GET /api/runtime-components/status", components_status_route));
  service.add_route(system_route("POST /api/runtime-components/sync", sync_route));
  service.add_route(system_route("POST /api/runtime-components/reset", components_reset_route));
  const fs::path site = service.site;
  const fs::path config = service.folders.config_dir;
  engine::register_settings_section("runtime_health", [site, config](const engine::BackendSettings& settings) {
    return nlohmann::json(preflight_summary(site, settings.comfy_dir, config));
  });
  // What installs of processes that were killed left behind.
  remove_installer_leftovers();
  try {
    const fs::path engine = saved_engine();
    if (!engine.empty()) heal_backups(engine, config, load_manifest(site));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "runtime components: leftover backups not checked: %s\n", error.what());
  }
}

}  // namespace quorvel::backend::maintenance
