// The engine's git working copy: formal release tags and commit targets, the current
// version, local tags, remote candidates with their mirrors and the friendly texts of remote
// failures. libgit2 is set up once per process (owner validation off, so a copy unpacked by
// another user opens).
#pragma once

#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::backend::maintenance {

// "v" and three decimal numbers ("v0.45.0"); a leading "refs/tags/" is ignored.
struct StableTag {
  int major = 0, minor = 0, patch = 0;
  std::string name;  // without "refs/tags/"
  auto operator<=>(const StableTag& other) const {
    return std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch);
  }
  bool operator==(const StableTag& other) const { return name == other.name; }
};
std::optional<StableTag> parse_stable_tag(std::string_view text);

// 7 to 40 lower-case hex digits.
bool is_commit_target(std::string_view text);

// The target as typed: trimmed, without a leading "refs/tags/".
std::string clean_target(std::string_view text);

// The Chinese text of a remote failure (network, certificate, anything else).
std::string friendly_remote_error(std::string_view detail);

// The upstream repository (under each address it is known by), its three mirror prefixes and
// the release API base. The built-in values, unless the test endpoints file names
// `comfy_upstream`, `comfy_mirror_prefixes` or `comfy_release_api`.
struct RemoteSources {
  std::vector<std::string> upstreams;
  std::vector<std::string> mirror_prefixes;
  std::string release_api;  // the release of a tag is <release_api>/<tag>
};
const RemoteSources& remote_sources();
RemoteSources built_in_sources();
// The built-in values with those a test endpoints file names replaced.
RemoteSources sources_from_endpoints_file(const std::filesystem::path& file);

// Whether the origin address is the upstream repository: one of its addresses, ignoring case,
// alone or followed by ".git" or "/".
bool is_upstream(const std::string& origin_url, const RemoteSources& sources);
// The origin address, then for the upstream that address (".git" appended when missing)
// behind each mirror prefix.
std::vector<std::string> remote_candidates(const std::string& origin_url, const RemoteSources& sources);

// How much of comfyui_version.py is read: its assignment sits in the first lines.
inline constexpr std::size_t kVersionFileHead = 4096;
// "v" + the first `__version__` of three decimal numbers in the first kVersionFileHead bytes of
// comfyui_version.py, or "".
std::string version_file_version(const std::filesystem::path& engine);

// libgit2 set-up, once per process.
void git_setup();
// The last libgit2 error's text, or `fallback`.
std::string git_error_text(std::string_view fallback = "git error");

struct RepoCloser {
  void operator()(git_repository* repo) const { git_repository_free(repo); }
};
using RepoHandle = std::unique_ptr<git_repository, RepoCloser>;

// Paths as one git_strarray for libgit2's options (a checkout limited to them); the texts stay
// owned by the strings named, which must outlive it.
class PathArray {
 public:
  explicit PathArray(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) add(path);
  }
  // The `path` member of each item.
  template <typename Item>
  PathArray(const std::vector<Item>& items, std::string Item::*path) {
    for (const Item& item : items) add(item.*path);
  }
  git_strarray array() { return {pointers_.data(), pointers_.size()}; }

 private:
  void add(const std::string& path) { pointers_.push_back(const_cast<char*>(path.c_str())); }
  std::vector<char*> pointers_;
};

// The opened repository of an engine folder, or the Chinese reason it is not supported.
struct OpenedRepo {
  RepoHandle repo;
  std::string reason;
};
OpenedRepo open_engine_repo(const std::string& engine_folder);

struct LocalTag {
  StableTag tag;
  git_oid commit;
};
// Local formal tags peeled to their commits, newest first.
std::vector<LocalTag> local_stable_tags(git_repository* repo);

std::optional<git_oid> head_commit(git_repository* repo);
std::string oid_hex(const git_oid& oid);
std::string short_hex(const git_oid& oid);  // 8 digits

// The newest formal tag at `head`; else the version file's; else the short commit; else "".
std::string current_version(git_repository* repo, const std::filesystem::path& engine,
                            const std::vector<LocalTag>& tags, const std::optional<git_oid>& head);

// The commit a commit target names (a unique prefix), or nothing.
std::optional<git_oid> resolve_commit(git_repository* repo, std::string_view hex);
// The commit a full id resolves to (a snapshot's), or nothing.
bool commit_exists(git_repository* repo, const std::string& hex);
// The commit of refs/tags/<tag>, or nothing.
std::optional<git_oid> local_tag_commit(git_repository* repo, const std::string& tag);

// The origin remote's address, or nothing when there is no origin.
std::optional<std::string> origin_url(git_repository* repo);

}  // namespace quorvel::backend::maintenance
