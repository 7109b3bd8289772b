#include "backend/maintenance/comfy_repo.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/file_text.h"
#include "common/json_read.h"
#include "common/launch_contract.h"
#include "common/text.h"

namespace quorvel::backend::maintenance {
namespace {

namespace fs = std::filesystem;

bool all_digits(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

}  // namespace

std::optional<StableTag> parse_stable_tag(std::string_view text) {
  if (text.starts_with("refs/tags/")) text.remove_prefix(10);
  if (text.size() < 6 || text[0] != 'v') return std::nullopt;
  StableTag tag;
  tag.name = std::string(text);
  int* parts[] = {&tag.major, &tag.minor, &tag.patch};
  std::string_view rest = text.substr(1);
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view number = rest.substr(0, dot);
    if (!all_digits(number)) return std::nullopt;
    *parts[i] = std::stoi(std::string(number));
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return tag;
}

bool is_commit_target(std::string_view text) {
  return text.size() >= 7 && text.size() <= 40 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string clean_target(std::string_view text) {
  std::string_view trimmed = trim_ascii(text);
  if (trimmed.starts_with("refs/tags/")) trimmed.remove_prefix(10);
  return std::string(trimmed);
}

std::string friendly_remote_error(std::string_view detail) {
  const std::string text = lower_ascii(detail);
  if (contains_any(text, {"resolve", "timed out", "timeout", "failed to connect", "network", "unreachable",
                          "connection", "reset", "eof"})) {
    return "无法连接 ComfyUI 更新源，请检查网络或代理设置后重试";
  }
  if (contains_any(text, {"ssl", "certificate", "tls"})) return "连接更新源时证书校验失败，请检查系统时间或网络代理";
  return "检查或拉取 ComfyUI 更新失败，请稍后重试";
}

RemoteSources built_in_sources() {
  // The repository moved from its first owner to the organisation; checkouts carry either.
  return {{"https://github.com/comfyanonymous/ComfyUI", "https://github.com/Comfy-Org/ComfyUI"},
          {"https://ghfast.top/", "https://gh-proxy.com/", "https://ghproxy.net/"},
          "https://api.github.com/repos/Comfy-Org/ComfyUI/releases/tags"};
}

RemoteSources sources_from_endpoints_file(const fs::path& file) {
  RemoteSources found = built_in_sources();
  const nlohmann::json doc = read_json(read_file_bytes(file).value_or(""));
  if (!doc.is_object()) return found;
  if (const auto it = doc.find("comfy_upstream"); it != doc.end() && it->is_string()) found.upstreams = {*it};
  if (const auto it = doc.find("comfy_release_api"); it != doc.end() && it->is_string()) found.release_api = *it;
  if (const auto it = doc.find("comfy_mirror_prefixes"); it != doc.end() && it->is_array()) {
    found.mirror_prefixes.clear();
    for (const auto& prefix : *it) {
      if (prefix.is_string()) found.mirror_prefixes.push_back(prefix);
    }
  }
  return found;
}

const RemoteSources& remote_sources() {
  static const RemoteSources sources = [] {
    const char* file = std::getenv(kEnvTestEndpoints);
    return file && *file ? sources_from_endpoints_file(file) : built_in_sources();
  }();
  return sources;
}

bool is_upstream(const std::string& origin, const RemoteSources& sources) {
  const std::string address = lower_ascii(origin);
  return std::any_of(sources.upstreams.begin(), sources.upstreams.end(), [&](const std::string& upstream) {
    const std::string known = lower_ascii(upstream);
    if (known.empty() || !address.starts_with(known)) return false;
    const std::string_view rest = std::string_view(address).substr(known.size());
    return rest.empty() || rest == ".git" || rest == "/";
  });
}

std::vector<std::string> remote_candidates(const std::string& origin, const RemoteSources& sources) {
  std::vector<std::string> candidates{origin};
  if (!is_upstream(origin, sources)) return candidates;
  std::string with_git = origin;
  if (with_git.ends_with("/")) with_git.pop_back();
  if (!with_git.ends_with(".git")) with_git += ".git";
  for (const std::string& prefix : sources.mirror_prefixes) candidates.push_back(prefix + with_git);
  return candidates;
}

namespace {

// Three decimal numbers joined by ".".
bool three_numbers(std::string_view text) {
  for (int part = 0; part < 3; ++part) {
    const std::size_t end = part < 2 ? text.find('.') : text.size();
    if (end == 0 || end == std::string_view::npos ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return true;
}

}  // namespace

std::string version_file_version(const fs::path& engine) {
  // The assignment sits in the first lines; a larger file is not read past them.
  const std::string text = read_file_head(engine / "comfyui_version.py", kVersionFileHead);
  const auto version = quoted_assignment(text, "__version__", AssignmentScope::Anywhere, three_numbers);
  return version ? "v" + std::string(*version) : "";
}

void git_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
  });
}

std::string git_error_text(std::string_view fallback) {
  const git_error* error = git_error_last();
  return error && error->message && *error->message ? std::string(error->message) : std::string(fallback);
}

OpenedRepo open_engine_repo(const std::string& engine_folder) {
  OpenedRepo opened;
  if (trim_ascii(engine_folder).empty()) {
    opened.reason = "未配置 ComfyUI 文件夹";
    return opened;
  }
  const fs::path folder(engine_folder);
  if (!is_dir(folder)) {
    opened.reason = "ComfyUI 文件夹不存在";
    return opened;
  }
  std::error_code ec;
  if (!fs::exists(folder / ".git", ec)) {
    opened.reason = "当前 ComfyUI 目录不是 Git 仓库，暂不支持在线更新";
    return opened;
  }
  git_setup();
  git_repository* repo = nullptr;
  // No search upwards: a folder inside another repository is not the engine's repository.
  if (git_repository_open_ext(&repo, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0 || !repo ||
      git_repository_is_bare(repo)) {
    if (repo) git_repository_free(repo);
    opened.reason = "无法读取 ComfyUI 的 Git 仓库信息";
    return opened;
  }
  opened.repo.reset(repo);
  return opened;
}

std::vector<LocalTag> local_stable_tags(git_repository* repo) {
  std::vector<LocalTag> tags;
  git_reference_iterator* iterator = nullptr;
  if (git_reference_iterator_glob_new(&iterator, repo, "refs/tags/v*") != 0) return tags;
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, iterator) == 0) {
    if (auto tag = parse_stable_tag(git_reference_name(ref))) {
      git_object* peeled = nullptr;
      if (git_reference_peel(&peeled, ref, GIT_OBJECT_COMMIT) == 0) {
        tags.push_back({std::move(*tag), *git_object_id(peeled)});
        git_object_free(peeled);
      }
    }
    git_reference_free(ref);
  }
  git_reference_iterator_free(iterator);
  std::sort(tags.begin(), tags.end(), [](const LocalTag& a, const LocalTag& b) { return a.tag > b.tag; });
  return tags;
}

std::optional<git_oid> head_commit(git_repository* repo) {
  git_oid oid;
  if (git_reference_name_to_id(&oid, repo, "HEAD") != 0) return std::nullopt;
  return oid;
}

std::string oid_hex(const git_oid& oid) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &oid);
  return text;
}

std::string short_hex(const git_oid& oid) { return oid_hex(oid).substr(0, 8); }

std::string current_version(git_repository*, const fs::path& engine, const std::vector<LocalTag>& tags,
                            const std::optional<git_oid>& head) {
  if (head) {
    for (const LocalTag& tag : tags) {  // newest first
      if (git_oid_equal(&tag.commit, &*head)) return tag.tag.name;
    }
  }
  if (std::string version = version_file_version(engine); !version.empty()) return version;
  return head ? short_hex(*head) : "";
}

std::optional<git_oid> resolve_commit(git_repository* repo, std::string_view hex) {
  if (!is_commit_target(hex)) return std::nullopt;
  git_oid prefix;
  if (git_oid_fromstrn(&prefix, hex.data(), hex.size()) != 0) return std::nullopt;
  git_object* object = nullptr;
  // An ambiguous prefix fails here as well: it names no one commit.
  if (git_object_lookup_prefix(&object, repo, &prefix, hex.size(), GIT_OBJECT_COMMIT) != 0) return std::nullopt;
  const git_oid found = *git_object_id(object);
  git_object_free(object);
  return found;
}

bool commit_exists(git_repository* repo, const std::string& hex) {
  return hex.size() == GIT_OID_HEXSZ && resolve_commit(repo, hex).has_value();
}

std::optional<git_oid> local_tag_commit(git_repository* repo, const std::string& tag) {
  git_reference* ref = nullptr;
  if (git_reference_lookup(&ref, repo, ("refs/tags/" + tag).c_str()) != 0) return std::nullopt;
  git_object* peeled = nullptr;
  std::optional<git_oid> found;
  if (git_reference_peel(&peeled, ref, GIT_OBJECT_COMMIT) == 0) {
    found = *git_object_id(peeled);
    git_object_free(peeled);
  }
  git_reference_free(ref);
  return found;
}

std::optional<std::string> origin_url(git_repository* repo) {
  git_remote* remote = nullptr;
  if (git_remote_lookup(&remote, repo, "origin") != 0) return std::nullopt;
  const char* url = git_remote_url(remote);
  std::optional<std::string> found = url && *url ? std::optional<std::string>(url) : std::nullopt;
  git_remote_free(remote);
  return found;
}

}  // namespace quorvel::backend::maintenance
