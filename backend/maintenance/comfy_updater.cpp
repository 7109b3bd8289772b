#include "backend/maintenance/comfy_updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <openssl/evp.h>

#include "backend/atomic_file.h"
#include "backend/engine/installation.h"
#include "backend/engine/process_record.h"
#include "backend/engine/settings.h"
#include "backend/errors.h"
#include "backend/maintenance/busy_guard.h"
#include "backend/maintenance/comfy_repo.h"
#include "backend/maintenance/edit_stash.h"
#include "backend/maintenance/git_remote.h"
#include "backend/maintenance/installer_run.h"
#include "backend/maintenance/pip_constraints.h"
#include "backend/maintenance/runtime_components.h"
#include "backend/net/http_client.h"
#include "backend/safe_message.h"
#include "common/file_text.h"
#include "common/json_read.h"
#include "common/text.h"
#include "platform/file.h"
#include "platform/leftovers.h"
#include "platform/process.h"

namespace quorvel::backend::maintenance {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::size_t kHistoryKept = 10;
// The switch's records list the files edited in the engine's tree, which may be thousands.
constexpr std::uintmax_t kSwitchRecordCap = std::uintmax_t{64} << 20;
constexpr std::size_t kOffered = 5;

using engine::epoch_now;

std::string local_time(const char* format) { return format_local_time(format); }

// SHA-256 of a file read in 64 KiB pieces; empty when it cannot be read.
std::string file_sha256(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(in.gcount()));
  }
  const bool failed = in.bad();
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  if (failed) return "";
  return to_hex(std::span<const std::uint8_t>(digest, length));
}

// ---- the history file ----

ojson read_history(const fs::path& config_dir) {
  ojson kept = ojson::array();
  const auto text = read_small_file(config_dir / kComfyHistoryFile, kSwitchRecordCap);
  if (!text) return kept;
  const ojson doc = read_ordered_json(*text);
  if (!doc.is_object() || !doc.contains("snapshots") || !doc["snapshots"].is_array()) return kept;
  for (const ojson& entry : doc["snapshots"]) {
    if (entry.is_object() && entry.contains("commit") && entry["commit"].is_string()) kept.push_back(entry);
  }
  return kept;
}

// Written through comfy-history-*.tmp with fsync and one rename, then the folder's fsync.
void write_history(const fs::path& config_dir, const ojson& snapshots) {
  fs::create_directories(config_dir);
  const std::string text = ojson{{"snapshots", snapshots}}.dump(2, ' ', false, json::error_handler_t::replace);
  std::string pattern = (config_dir / "comfy-history-XXXXXX.tmp").string();
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) throw std::runtime_error("cannot create the history file");
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(pattern.c_str(), (config_dir / kComfyHistoryFile).c_str()) != 0) {
    ::unlink(pattern.c_str());
    throw std::runtime_error("cannot write the history file");
  }
  platform::sync_folder(config_dir);
}

// A text member of a JSON object; empty when it is missing or not a text.
template <typename Json>
std::string text_member(const Json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->template get<std::string>() : std::string();
}

// The texts of a list member; those that are not texts are left out.
template <typename Json>
std::vector<std::string> text_list(const Json& doc, const char* key) {
  std::vector<std::string> texts;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return texts;
  for (const auto& item : *it) {
    if (item.is_string()) texts.push_back(item.template get<std::string>());
  }
  return texts;
}

// How a target is shown: a formal tag as it is; a commit by the version a snapshot recorded for it,
// else by its first 8 digits (the page names a snapshot by its commit).
std::string target_label(const fs::path& config_dir, const std::string& target) {
  if (parse_stable_tag(target) || !is_commit_target(target)) return target;
  for (const ojson& entry : read_history(config_dir)) {
    const std::string commit = entry["commit"];
    if (std::string tag = text_member(entry, "tag"); commit.starts_with(target) && !tag.empty()) return tag;
  }
  return target.substr(0, 8);
}

// ---- status pieces ----

struct RepoFacts {
  RepoHandle repo;
  fs::path folder;
  std::vector<LocalTag> tags;
  std::optional<git_oid> head;
  std::string version;
};

RepoFacts repo_facts(OpenedRepo opened, const std::string& folder) {
  RepoFacts facts;
  facts.repo = std::move(opened.repo);
  facts.folder = folder;
  facts.tags = local_stable_tags(facts.repo.get());
  facts.head = head_commit(facts.repo.get());
  facts.version = current_version(facts.repo.get(), facts.folder, facts.tags, facts.head);
  return facts;
}

ojson offered_snapshots(const RepoFacts& facts, const ojson& history) {
  ojson offered = ojson::array();
  std::set<std::string> seen;
  const std::string head = facts.head ? oid_hex(*facts.head) : "";
  for (const ojson& entry : history) {
    if (offered.size() >= kOffered) break;
    const std::string commit = entry["commit"];
    if (commit == head || seen.contains(commit) || !commit_exists(facts.repo.get(), commit)) continue;
    seen.insert(commit);
    const std::string short_commit = entry.value("short_commit", commit.substr(0, 8));
    auto text_or = [&](const char* key) {
      const auto it = entry.find(key);
      return it != entry.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>()
                                                                                        : short_commit;
    };
    offered.push_back({{"id", text_or("id")}, {"tag", text_or("tag")}, {"commit", commit},
                       {"short_commit", short_commit}, {"created_at", entry.value("created_at", "")}});
  }
  return offered;
}

ojson recent_tags(const RepoFacts& facts) {
  ojson recent = ojson::array();
  for (const LocalTag& tag : facts.tags) {
    if (recent.size() >= kOffered) break;
    if (tag.tag.name == facts.version || (facts.head && git_oid_equal(&tag.commit, &*facts.head))) continue;
    recent.push_back({{"tag", tag.tag.name}, {"commit", oid_hex(tag.commit)}, {"short_commit", short_hex(tag.commit)}});
  }
  return recent;
}

// ---- remote work through the candidates ----

struct Listing {
  std::vector<StableTag> tags;             // newest first
  std::map<std::string, std::string> commits;  // tag → advertised commit
  bool from_origin = false;
};

// Tags and their commits from a listing (the peeled entry of an annotated tag names its commit).
Listing read_listing(const RemoteResult& result) {
  Listing listing;
  std::map<std::string, std::string> direct, peeled;
  for (const RemoteRef& ref : result.refs) {
    if (ref.name.ends_with("^{}")) {
      peeled[ref.name.substr(10, ref.name.size() - 13)] = ref.oid;
    } else if (auto tag = parse_stable_tag(ref.name); tag && !direct.contains(tag->name)) {
      direct[tag->name] = ref.oid;
      listing.tags.push_back(*tag);
    }
  }
  for (const auto& [tag, oid] : direct) listing.commits[tag] = peeled.contains(tag) ? peeled[tag] : oid;
  std::sort(listing.tags.begin(), listing.tags.end(), std::greater<>());
  return listing;
}

}  // namespace

// ---- the task ----

ojson ComfyUpdateTask::to_json() const {
  return {{"state", state},       {"mode", mode},
          {"percent", percent},   {"message", message},
          {"from_version", from_version}, {"target_version", target_version},
          {"error", error},       {"warning", warning},
          {"deps_synced", deps_synced},   {"restarted", restarted},
          {"interrupted", interrupted},   {"updated_at", updated_at}};
}

struct ComfyUpdater::Shared {
  mutable std::mutex lock;
  ComfyUpdateTask task;
  // What origin advertised at its last answered listing: origin address → tag → commit.
  std::map<std::string, std::map<std::string, std::string>> origin_commits;

  void publish(const std::string& state, int percent, const std::string& message) {
    std::lock_guard guard(lock);
    task.state = state;
    task.percent = percent;
    task.message = message;
    task.updated_at = epoch_now();
  }
};

ComfyUpdaterHooks live_hooks(const engine::EnginePlace& place, const fs::path& site) {
  ComfyUpdaterHooks hooks;
  hooks.engine_folder = [] { return engine::read_settings().comfy_dir; };
  hooks.config_dir = place.config_dir;
  hooks.site = site;
  hooks.engine_status = [place] { return engine::read_status_and_adopt(place); };
  hooks.engine_control = [place](const std::string& action) {
    engine::control_and_adopt(place, action, false, {}, /*by_switch=*/true);
  };
  hooks.busy_problem = [place]() -> std::optional<std::string> {
    if (sync_running()) return std::string(kSyncBusyMessage);
    return update_queue_problem(place);
  };
  return hooks;
}

ComfyUpdater::ComfyUpdater(ComfyUpdaterHooks hooks) : shared_(std::make_shared<Shared>()), hooks_(std::move(hooks)) {
  if (!hooks_.sources) hooks_.sources = [] { return remote_sources(); };
}

ComfyUpdateTask ComfyUpdater::task() const {
  std::lock_guard guard(shared_->lock);
  return shared_->task;
}

ojson ComfyUpdater::status() {
  const std::string folder = hooks_.engine_folder();
  OpenedRepo opened = open_engine_repo(folder);
  ojson reply;
  if (!opened.repo) {
    reply = {{"supported", false},
             {"reason", opened.reason},
             {"current_version", folder.empty() ? "" : version_file_version(folder)},
             {"current_commit", ""},
             {"snapshots", ojson::array()},
             {"previous_snapshot", nullptr},
             {"can_rollback", false},
             {"recent_stable_tags", ojson::array()}};
  } else {
    const RepoFacts facts = repo_facts(std::move(opened), folder);
    ojson snapshots = offered_snapshots(facts, read_history(hooks_.config_dir));
    reply = {{"supported", true},
             {"reason", ""},
             {"current_version", facts.version},
             {"current_commit", facts.head ? short_hex(*facts.head) : ""},
             {"snapshots", snapshots},
             {"previous_snapshot", snapshots.empty() ? ojson(nullptr) : snapshots[0]},
             {"can_rollback", !snapshots.empty()},
             {"recent_stable_tags", recent_tags(facts)}};
  }
  reply["task"] = task().to_json();
  return reply;
}

namespace {

// The newest tags' release metadata: the first that is neither a pre-release nor a draft (or
// whose metadata is unavailable) is the latest.
struct Release {
  std::string tag, published_at, notes;
};
Release latest_release(const std::vector<StableTag>& tags, const RemoteSources& sources) {
  for (std::size_t i = 0; i < tags.size() && i < 5; ++i) {
    json meta;
    try {
      net::Request request;
      request.url = sources.release_api + "/" + tags[i].name;
      request.headers = {"Accept: application/vnd.github+json", "User-Agent: Quorvel-Workbench"};
      // The code host over HTTPS at a global address; a loopback base (a test stand-in) as it is.
      const net::Hop hop = net::parse_hop(request.url);
      if (hop.host == "127.0.0.1" || hop.host == "localhost") {
        request.rule.schemes = {"https", "http"};
        request.rule.addresses = net::AddressRule::any;
      }
      request.limits.connect = std::chrono::milliseconds(4500);
      request.limits.no_data = std::chrono::milliseconds(4500);
      request.limits.total = std::chrono::milliseconds(4500);
      request.limits.max_bytes = 4 * 1024 * 1024;
      const net::Response response = net::fetch(request);
      if (response.status == 200) meta = read_json(response.body);
    } catch (const std::exception&) {
    }
    if (!meta.is_object()) return {tags[i].name, "", ""};
    // Flags of another type make the metadata as unusable as metadata that could not be read.
    const json pre = meta.value("prerelease", json(false));
    const json draft = meta.value("draft", json(false));
    if (!pre.is_boolean() || !draft.is_boolean()) return {tags[i].name, "", ""};
    if (!pre.get<bool>() && !draft.get<bool>()) {
      auto text = [&](const char* key) { return text_member(meta, key); };
      return {tags[i].name, text("published_at"), std::string(utf8_prefix(text("body"), 2000))};
    }
  }
  return {tags.front().name, "", ""};
}

}  // namespace

ojson ComfyUpdater::check() {
  const std::string folder = hooks_.engine_folder();
  OpenedRepo opened = open_engine_repo(folder);
  if (!opened.repo) throw ValidationError(opened.reason);
  const auto origin = origin_url(opened.repo.get());
  if (!origin) throw ValidationError("未找到 ComfyUI 的远程更新源（origin）");
  const RemoteSources sources = hooks_.sources();
  const auto candidates = remote_candidates(*origin, sources);
  RemoteResult result;
  bool from_origin = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    result = list_remote(candidates[i]);
    if (result.ok) {
      from_origin = i == 0;
      break;
    }
  }
  if (!result.ok) throw ValidationError(friendly_remote_error(result.error));
  const Listing listing = read_listing(result);
  if (from_origin) {
    std::lock_guard guard(shared_->lock);
    shared_->origin_commits[*origin] = listing.commits;
  }
  if (listing.tags.empty()) throw ValidationError("未在远程源中找到可用的正式版标签");
  const Release latest = is_upstream(*origin, sources) ? latest_release(listing.tags, sources)
                                                       : Release{listing.tags.front().name, "", ""};
  const RepoFacts facts = repo_facts(std::move(opened), folder);
  const auto current = parse_stable_tag(facts.version);
  const auto newest = parse_stable_tag(latest.tag);
  ojson status = this->status();
  return {{"available", !current || (newest && *newest > *current)},
          {"current_version", facts.version},
          {"latest_version", latest.tag},
          {"published_at", latest.published_at},
          {"notes", latest.notes},
          {"can_rollback", status["can_rollback"]},
          {"previous_snapshot", status["previous_snapshot"]},
          {"recent_stable_tags", status["recent_stable_tags"]}};
}

ojson ComfyUpdater::start_operation(const json& request) {
  const auto mode_it = request.find("mode");
  const std::string mode = mode_it != request.end() && mode_it->is_string() ? mode_it->get<std::string>() : "";
  if (mode != "update" && mode != "rollback") throw ValidationError("操作类型无效");
  const auto target_it = request.find("target");
  const std::string target =
      clean_target(target_it != request.end() && target_it->is_string() ? target_it->get<std::string>() : "");
  if (mode == "update" && !parse_stable_tag(target)) {
    throw ValidationError("仅支持更新到正式版（例如 v0.45.0），不支持测试版");
  }
  if (mode == "rollback" && !parse_stable_tag(target) && !is_commit_target(target)) {
    throw ValidationError("请选择有效的回撤版本");
  }
  // The look at other work and the claim below are one step for the plugin synchronisation.
  std::lock_guard claim(folder_work_claim());
  if (const auto problem = hooks_.busy_problem()) throw BusyError(*problem);
  const std::string folder = hooks_.engine_folder();
  OpenedRepo opened = open_engine_repo(folder);
  if (!opened.repo) throw ValidationError(opened.reason);
  const RepoFacts facts = repo_facts(std::move(opened), folder);
  ojson answer;
  std::shared_ptr<engine::FolderRewrite> rewrite;
  {
    std::lock_guard guard(shared_->lock);
    ComfyUpdateTask& task = shared_->task;
    if (task.state != "idle" && task.state != "done" && task.state != "error") {
      throw ValidationError(engine::kSwitchBusyMessage);
    }
    // Held until the worker ends: no engine start, plugin sync or program update meanwhile.
    rewrite = std::make_shared<engine::FolderRewrite>();
    task = ComfyUpdateTask{};
    task.state = "stopping";
    task.mode = mode;
    task.percent = 10;
    task.message = "准备开始…";
    task.from_version = !facts.version.empty() ? facts.version : (facts.head ? short_hex(*facts.head) : "");
    task.target_version = target_label(hooks_.config_dir, target);
    task.updated_at = epoch_now();
    answer = task.to_json();
  }
  std::thread([self = shared_from_this(), mode, target, rewrite = std::move(rewrite)]() mutable {
    self->execute(mode, target, std::move(rewrite));
  }).detach();
  return answer;
}

ojson ComfyUpdater::reset_idle() {
  std::lock_guard guard(shared_->lock);
  ComfyUpdateTask& task = shared_->task;
  if (task.state == "done" || task.state == "error") {
    task.state = "idle";
    task.percent = 0;
    task.message.clear();
    task.error.clear();
    task.warning.clear();
    task.interrupted = false;
    task.updated_at = epoch_now();
  }
  return task.to_json();
}

namespace {

// A failure of the switch with its Chinese text.
struct SwitchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string failure_text(const std::string& mode) {
  return mode == "update" ? "更新失败，请稍后重试" : "回撤失败，请稍后重试";
}

// A repository path as the user may read it in a message.
std::string shown_path(std::string_view path) { return utf8_with_replacement(utf8_prefix(path, 200)); }

struct ObjectCloser {
  void operator()(git_object* object) const { git_object_free(object); }
};
using ObjectHandle = std::unique_ptr<git_object, ObjectCloser>;

ObjectHandle lookup(git_repository* repo, const git_oid& oid, git_object_t type) {
  git_object* object = nullptr;
  if (git_object_lookup(&object, repo, &oid, GIT_OBJECT_COMMIT) != 0) return ObjectHandle();
  ObjectHandle commit(object);
  if (type == GIT_OBJECT_COMMIT) return commit;
  git_object* peeled = nullptr;
  if (git_object_peel(&peeled, commit.get(), type) != 0) return ObjectHandle();
  return ObjectHandle(peeled);
}

std::optional<git_oid> oid_from_hex(const std::string& hex) {
  git_oid oid;
  if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstr(&oid, hex.c_str()) != 0) return std::nullopt;
  return oid;
}

// Whether a path, or a folder above it, is a symbolic link in the working tree (each folder
// looked at once).
class LinkFinder {
 public:
  explicit LinkFinder(const fs::path& workdir) : workdir_(workdir) {}

  // The first folder above `path` that is a link.
  std::optional<std::string> link_above(std::string_view path) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const std::string folder(path.substr(0, slash));
      auto [known, fresh] = folders_.try_emplace(folder, false);
      if (fresh) known->second = is_link(folder);
      if (known->second) return folder;
    }
    return std::nullopt;
  }

  // That folder, else `path` itself when it is a link the versions do not record.
  std::optional<std::string> check(std::string_view path, bool recorded_as_link) {
    if (auto folder = link_above(path)) return folder;
    if (!recorded_as_link && is_link(std::string(path))) return std::string(path);
    return std::nullopt;
  }

 private:
  bool is_link(const std::string& path) const {
    struct stat facts {};
    return ::lstat((workdir_ / path).c_str(), &facts) == 0 && S_ISLNK(facts.st_mode);
  }
  fs::path workdir_;
  std::map<std::string, bool> folders_;  // whether each folder looked at is a link
};

// The tracked files the user changed, staged or not (a rename by both names): `edited` as the
// stash counts them (a deletion alone is no edit), `touched` with the deletions a stash also
// resets. Files behind a folder linked elsewhere are no edits: they are where the link points.
struct TrackedEdits {
  std::vector<std::string> edited;
  std::vector<std::string> touched;
};

TrackedEdits tracked_edits(git_repository* repo) {
  git_status_options options = GIT_STATUS_OPTIONS_INIT;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  options.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  git_status_list* list = nullptr;
  if (git_status_list_new(&list, repo, &options) != 0) return {};
  constexpr unsigned kCounted = GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED | GIT_STATUS_INDEX_RENAMED |
                                GIT_STATUS_INDEX_TYPECHANGE | GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_TYPECHANGE |
                                GIT_STATUS_WT_RENAMED;
  constexpr unsigned kTracked = kCounted | GIT_STATUS_INDEX_DELETED | GIT_STATUS_WT_DELETED;
  std::set<std::string> edited, touched;
  LinkFinder links{fs::path(git_repository_workdir(repo))};
  for (size_t i = 0, n = git_status_list_entrycount(list); i < n; ++i) {
    const git_status_entry* entry = git_status_byindex(list, i);
    if ((entry->status & kTracked) == 0) continue;
    for (const git_diff_delta* delta : {entry->head_to_index, entry->index_to_workdir}) {
      if (!delta) continue;
      for (const char* path : {delta->old_file.path, delta->new_file.path}) {
        if (!path || links.link_above(path)) continue;
        touched.insert(path);
        if (entry->status & kCounted) edited.insert(path);
      }
    }
  }
  git_status_list_free(list);
  return {{edited.begin(), edited.end()}, {touched.begin(), touched.end()}};
}

// Whether libgit2's last failure in `repo` was a full disk: it says so (it words the system's
// errors with strerror), or the working tree's file system has no space left, as some of its
// failures carry no text.
bool git_disk_full(git_repository* repo) {
  const git_error* error = git_error_last();
  const std::string_view text = error && error->message ? error->message : "";
  if (text.find(std::strerror(ENOSPC)) != std::string_view::npos ||
      text.find(std::strerror(EDQUOT)) != std::string_view::npos) {
    return true;
  }
  const char* workdir = git_repository_workdir(repo);
  return no_space_left(workdir ? fs::path(workdir) : fs::path(git_repository_path(repo)));
}

// Whether the index can be locked now. A stash that finds it locked has already reset the
// working tree when it fails on the index, so the edits are checked before they are touched.
bool index_lockable(git_repository* repo) {
  const fs::path lock = fs::path(git_repository_path(repo)) / "index.lock";
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(lock.c_str());
  return true;
}

// ---- what the checkout would write through or over ----

// A tracked path a switch writes or removes, and whether either version records a link there.
struct WrittenPath {
  std::string path;
  bool recorded_as_link = false;
};

bool recorded_as_link(git_repository* repo, git_tree* tree, const std::string& path) {
  bool link = false;
  git_index* index = nullptr;
  if (git_repository_index(&index, repo) == 0) {
    const git_index_entry* entry = git_index_get_bypath(index, path.c_str(), 0);
    link = entry && entry->mode == GIT_FILEMODE_LINK;
    git_index_free(index);
  }
  git_tree_entry* entry = nullptr;
  if (!link && tree && git_tree_entry_bypath(&entry, tree, path.c_str()) == 0) {
    link = git_tree_entry_filemode(entry) == GIT_FILEMODE_LINK;
    git_tree_entry_free(entry);
  }
  return link;
}

// The tracked paths a switch from `from` to `to` writes or removes: those that differ between the
// two versions (every path of `to` when `from` is null). The checkouts are limited to them, so
// links elsewhere (models/ on another disk) are neither written through nor replaced.
std::vector<WrittenPath> changed_paths(git_repository* repo, git_tree* from, git_tree* to) {
  git_diff* diff = nullptr;
  if (git_diff_tree_to_tree(&diff, repo, from, to, nullptr) != 0) {
    throw std::runtime_error("comparing the versions failed: " + git_error_text());
  }
  std::vector<WrittenPath> paths;
  for (size_t i = 0, n = git_diff_num_deltas(diff); i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff, i);
    const bool link = delta->old_file.mode == GIT_FILEMODE_LINK || delta->new_file.mode == GIT_FILEMODE_LINK;
    if (delta->status != GIT_DELTA_ADDED) paths.push_back({delta->old_file.path, link});
    if (delta->status != GIT_DELTA_DELETED) paths.push_back({delta->new_file.path, link});
  }
  git_diff_free(diff);
  return paths;
}

// `paths` and the user's edited files (which their stash resets and puts back), as of `tree`.
std::vector<WrittenPath> with_edits(git_repository* repo, std::vector<WrittenPath> paths, git_tree* tree,
                                    const std::vector<std::string>& edits) {
  for (const std::string& path : edits) paths.push_back({path, recorded_as_link(repo, tree, path)});
  return paths;
}

// The first of `paths` at which, or above which, the working tree holds a symbolic link the
// versions do not record: the switch would write through it into the folder it points to.
void refuse_links(git_repository* repo, const std::vector<WrittenPath>& paths) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return;
  LinkFinder finder{fs::path(workdir)};
  for (const WrittenPath& written : paths) {
    if (const auto link = finder.check(written.path, written.recorded_as_link)) {
      throw SwitchFailure("ComfyUI 目录中的「" + shown_path(*link) + "」是指向别处的链接，切换会改写目录之外的文件，已取消切换");
    }
  }
}

struct Conflicts {
  git_repository* repo;
  git_tree* head_tree;
  std::optional<std::string> in_the_way;
};

// Conflicts at paths HEAD or the index tracks are the user's edits, which the stash takes; any
// other is a file of the user's that the target version would overwrite.
int on_conflict(git_checkout_notify_t, const char* path, const git_diff_file*, const git_diff_file*,
                const git_diff_file*, void* payload) {
  auto* conflicts = static_cast<Conflicts*>(payload);
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, conflicts->head_tree, path) == 0) {
    git_tree_entry_free(entry);
    return 0;
  }
  git_index* index = nullptr;
  const bool staged = git_repository_index(&index, conflicts->repo) == 0 && git_index_get_bypath(index, path, 0);
  git_index_free(index);
  if (!staged && !conflicts->in_the_way) conflicts->in_the_way = path;
  return 0;
}

std::string in_the_way_text(std::string_view path) {
  return "目标版本的文件与 ComfyUI 目录中未纳入版本管理的文件「" + shown_path(path) + "」同名，已取消切换";
}

constexpr unsigned kCheckoutStrategy =
    GIT_CHECKOUT_SAFE | GIT_CHECKOUT_RECREATE_MISSING | GIT_CHECKOUT_DONT_OVERWRITE_IGNORED;

// The tracked files at `paths` as `tree` has them, over what a checkout cut short wrote; untracked
// and ignored files stay. libgit2's answer.
int checkout_over(git_repository* repo, git_object* tree, const std::vector<WrittenPath>& paths) {
  if (paths.empty()) return 0;
  PathArray names(paths, &WrittenPath::path);
  git_checkout_options restore = GIT_CHECKOUT_OPTIONS_INIT;
  restore.checkout_strategy = GIT_CHECKOUT_FORCE | GIT_CHECKOUT_RECREATE_MISSING | GIT_CHECKOUT_DONT_OVERWRITE_IGNORED |
                              GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
  restore.paths = names.array();
  return git_checkout_tree(repo, tree, &restore);
}

// The index as `tree` has it, written. A checkout cut short has staged what it wrote (in the
// repository's index in memory, which the next checkout writes out): without this, the files it
// added would stay as staged additions and the next switch would set them aside as the user's.
int index_as_tree(git_repository* repo, git_object* tree) {
  git_index* index = nullptr;
  if (git_repository_index(&index, repo) != 0) return -1;
  const int result = git_index_read_tree(index, reinterpret_cast<git_tree*>(tree)) == 0 ? git_index_write(index) : -1;
  git_index_free(index);
  return result;
}

// Before anything is touched: a file the target brings that the user already has (untracked
// or ignored) cancels the switch with its name.
void refuse_files_in_the_way(git_repository* repo, git_object* target_commit, git_tree* head_tree) {
  Conflicts conflicts{repo, head_tree, std::nullopt};
  git_checkout_options dry = GIT_CHECKOUT_OPTIONS_INIT;
  dry.checkout_strategy = kCheckoutStrategy | GIT_CHECKOUT_DRY_RUN;
  dry.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
  dry.notify_cb = on_conflict;
  dry.notify_payload = &conflicts;
  git_checkout_tree(repo, target_commit, &dry);
  if (conflicts.in_the_way) throw SwitchFailure(in_the_way_text(*conflicts.in_the_way));
}

// Removes the clean tracked files the switch rewrites (changed between HEAD and the target),
// so that the checkout writes new files instead of truncating old ones: a file truncated
// while its last write is still unflushed makes the file system flush it first (ext4), which
// made back-to-back switches several times slower. Runs only after the edits were stashed.
void remove_changing_files(git_repository* repo, git_object* target_commit) {
  git_object* head_tree = nullptr;
  git_object* target_tree = nullptr;
  git_diff* diff = nullptr;
  if (git_revparse_single(&head_tree, repo, "HEAD^{tree}") == 0 &&
      git_object_peel(&target_tree, target_commit, GIT_OBJECT_TREE) == 0 &&
      git_diff_tree_to_tree(&diff, repo, reinterpret_cast<git_tree*>(head_tree), reinterpret_cast<git_tree*>(target_tree),
                            nullptr) == 0) {
    const fs::path workdir = git_repository_workdir(repo);
    for (size_t i = 0, n = git_diff_num_deltas(diff); i < n; ++i) {
      const git_diff_delta* delta = git_diff_get_delta(diff, i);
      if (delta->status != GIT_DELTA_MODIFIED || delta->old_file.mode != GIT_FILEMODE_BLOB ||
          delta->new_file.mode != GIT_FILEMODE_BLOB) {
        continue;
      }
      std::error_code ec;
      const fs::path file = workdir / delta->new_file.path;
      if (fs::symlink_status(file, ec).type() == fs::file_type::regular) fs::remove(file, ec);
    }
  }
  git_diff_free(diff);
  git_object_free(target_tree);
  git_object_free(head_tree);
}

// ---- the user's edits ----

// Stashes the modified tracked files at `paths` (the edits and the deletions beside them) and
// resets them. Throws when they cannot be kept: a forced checkout would overwrite them. The text
// says where the edits are: still in their files when the stash could not be made, else put back
// from the stash, or, when even that fails, named in the stash that holds them.
git_oid stash_edits(git_repository* repo, const std::vector<std::string>& paths, const std::string& message) {
  SavedEdits saved;
  if (index_lockable(repo)) {
    saved = save_edits(repo, paths, message);
  } else {
    saved.failed = true;
    saved.error = "the index is locked";
  }
  if (!saved.failed) return *saved.stash;
  std::fprintf(stderr, "engine switch: saving the edits failed: %s\n", saved.error.c_str());
  std::string text = std::string(git_disk_full(repo) ? "磁盘空间不足，" : "") + "无法保存 ComfyUI 目录中的本地修改，已取消切换";
  const auto left = saved.stash ? saved.stash : stash_named(repo, message);
  if (!left) throw SwitchFailure(text);
  // Put back unless the files still hold them (a put back that wrote them and then failed to
  // drop the stash counts as put back).
  if (saved.stash && !edits_in_place(repo, *left) && !restore_stash(repo, *left, /*over_cut_reset=*/true) &&
      !edits_in_place(repo, *left)) {
    std::fprintf(stderr, "engine switch: putting the edits back failed: %s\n", git_error_text().c_str());
    throw SwitchFailure(text + "；本地修改已移入 ComfyUI 目录的 Git 储藏「" + message + "」，未能自动放回");
  }
  // The edits are in their files: a stash entry still listed is a copy of them.
  if (!stash_listed(repo, *left) || drop_stash(repo, *left)) throw SwitchFailure(text);
  std::fprintf(stderr, "engine switch: dropping the stash of the failed save failed: %s\n", git_error_text().c_str());
  throw SwitchFailure(text + "；本地修改仍在原文件中，另有一份副本留在 Git 储藏「" + message + "」");
}

std::string stash_kept_warning(const std::string& message) {
  return "本地修改未能自动放回，仍保存在 Git 储藏「" + message + "」中。";
}

void delete_reference(git_repository* repo, const std::string& name) {
  git_reference* ref = nullptr;
  if (name.empty() || git_reference_lookup(&ref, repo, name.c_str()) != 0) return;
  git_reference_delete(ref);
  git_reference_free(ref);
}

// ---- the record of a running switch ----

// Written once the engine is stopped for the switch, completed (`target_commit`) before the backup
// reference, the stash and the checkout, and removed once the tree is whole again, HEAD and the
// history hold the new version and its dependencies are in: a start that finds it knows the
// switch was cut short and where.
struct SwitchRecord {
  std::string folder, mode, target, target_commit, before_commit, from_version, backup_ref, stash_message,
      requirements_hash, stamp, created_at;
  bool edits = false;  // tracked files were modified: the stash must exist before anything is reset
  std::vector<std::string> edited_files;
  bool engine_was_running = false;  // the switch stopped the engine: it is started again afterwards

  json to_json() const {
    return {{"format", 1},
            {"comfy_dir", folder},
            {"mode", mode},
            {"target", target},
            {"target_commit", target_commit},
            {"before_commit", before_commit},
            {"from_version", from_version},
            {"backup_ref", backup_ref},
            {"edits", edits},
            {"edited_files", edited_files},
            {"stash_message", stash_message},
            {"requirements_hash", requirements_hash},
            {"stamp", stamp},
            {"created_at", created_at},
            {"engine_was_running", engine_was_running}};
  }
  // How the version before is named: its version, else its short commit.
  std::string before_label() const { return !from_version.empty() ? from_version : before_commit.substr(0, 8); }
};

fs::path record_path(const fs::path& config_dir) { return config_dir / kComfyPendingFile; }

// The record in the configuration folder; nothing when there is none. An unreadable one counts
// as present with empty fields, so that it is reported instead of ignored.
std::optional<SwitchRecord> read_record(const fs::path& config_dir) {
  std::error_code ec;
  if (config_dir.empty() || !fs::exists(record_path(config_dir), ec)) return std::nullopt;
  SwitchRecord record;
  const auto doc = read_json_file(record_path(config_dir), false, {}, kSwitchRecordCap);
  if (!doc) return record;
  auto text = [&](const char* key) { return text_member(*doc, key); };
  record.folder = text("comfy_dir");
  record.mode = text("mode");
  record.target = text("target");
  record.target_commit = text("target_commit");
  record.before_commit = text("before_commit");
  record.from_version = text("from_version");
  record.backup_ref = text("backup_ref");
  record.stash_message = text("stash_message");
  record.requirements_hash = text("requirements_hash");
  record.stamp = text("stamp");
  record.created_at = text("created_at");
  // Unknown counts as edited: nothing is reset unless their stash is found.
  const auto edits = doc->find("edits");
  record.edits = edits == doc->end() || !edits->is_boolean() || edits->get<bool>();
  record.edited_files = text_list(*doc, "edited_files");
  const auto running = doc->find("engine_was_running");
  record.engine_was_running = running != doc->end() && running->is_boolean() && running->get<bool>();
  if (record.mode != "update" && record.mode != "rollback") record.mode = "update";
  return record;
}

void write_record(const fs::path& config_dir, const SwitchRecord& record) {
  write_json_atomic(record_path(config_dir), record.to_json(), 2);
}

void clear_record(const fs::path& config_dir) {
  std::error_code ec;
  fs::remove(record_path(config_dir), ec);
  platform::sync_folder(config_dir);
}

// The snapshot of the version before the switch, first in the history, with the stash that holds
// the edits set aside when the switch left it (so that a switch back puts them back).
void record_snapshot(const fs::path& config_dir, const SwitchRecord& record, const std::optional<git_oid>& stash) {
  const ojson history = read_history(config_dir);
  const std::string short_before = record.before_commit.substr(0, 8);
  ojson snapshot{{"id", record.stamp},
                 {"tag", record.before_label()},
                 {"commit", record.before_commit},
                 {"short_commit", short_before},
                 {"backup_ref", record.backup_ref},
                 {"requirements_hash", record.requirements_hash},
                 {"created_at", record.created_at}};
  if (stash) {
    snapshot["stash"] = record.stash_message;
    snapshot["stash_commit"] = oid_hex(*stash);
    snapshot["stash_files"] = record.edited_files;
  }
  ojson kept = ojson::array();
  kept.push_back(std::move(snapshot));
  for (const ojson& entry : history) {
    if (kept.size() >= kHistoryKept) break;
    if (entry["commit"] != record.before_commit) kept.push_back(entry);
  }
  write_history(config_dir, kept);
}

// "（a、b）", or the first three and the count of more; empty without names.
std::string files_text(const std::vector<std::string>& files) {
  if (files.empty()) return "";
  std::string text = "（";
  for (std::size_t i = 0; i < files.size() && i < 3; ++i) text += (i ? "、" : "") + shown_path(files[i]);
  if (files.size() > 3) text += " 等 " + std::to_string(files.size()) + " 个文件";
  return text + "）";
}

// What the done message says about edits the switch set aside.
std::string set_aside_note(const SwitchRecord& record) {
  return "本地修改" + files_text(record.edited_files) + "已存入 ComfyUI 目录的 Git 储藏「" + record.stash_message +
         "」，切换回 " + record.before_label() + " 时会自动放回";
}

// A switch that arrived at a commit from which an earlier switch set edits aside puts them back
// into their files, and the snapshot forgets its stash. What happened, for the done message.
std::optional<std::string> put_back_edits(git_repository* repo, const fs::path& config_dir, const std::string& commit) {
  ojson history = read_history(config_dir);
  for (ojson& entry : history) {
    if (entry["commit"] != commit) continue;
    auto text = [&](const char* key) { return text_member(entry, key); };
    const std::string name = text("stash");
    if (name.empty()) return std::nullopt;
    const std::string on = "之前在 " + (!text("tag").empty() ? text("tag") : commit.substr(0, 8)) + " 上的本地修改";
    const auto recorded = oid_from_hex(text("stash_commit"));
    std::optional<git_oid> stash = recorded ? recorded : stash_named(repo, name);
    if (recorded && !stash_listed(repo, *recorded)) stash.reset();
    std::string note;
    if (!stash) {
      note = on + "所在的 Git 储藏「" + name + "」已不存在，未能放回";
    } else if (restore_stash(repo, *stash)) {
      note = on + files_text(text_list(entry, "stash_files")) + "已放回";
    } else {
      std::fprintf(stderr, "engine switch: putting back %s failed: %s\n", name.c_str(), git_error_text().c_str());
      return on + "未能自动放回，仍保存在 Git 储藏「" + name + "」中";
    }
    for (const char* key : {"stash", "stash_commit", "stash_files"}) entry.erase(key);
    write_history(config_dir, history);
    return note;
  }
  return std::nullopt;
}

// A message with its notes, each a sentence of its own.
std::string with_notes(std::string message, const std::vector<std::string>& notes) {
  for (const std::string& note : notes) message += "。" + note;
  return notes.empty() ? message : message + "。";
}

// Runs the package installer by argv, once an installer a killed backend left at work has ended;
// true on exit code 0.
bool run_installer(const fs::path& python, const fs::path& requirements, const ComfyUpdaterHooks& hooks,
                   const InstallerWaits& waits) {
  std::error_code made;
  const fs::path lock_folder = platform::make_temp_folder(kPipLockTempPrefix, made);
  const bool have_folder = !made;
  platform::SpawnOptions options;
  options.argv = {python.string(), "-s", "-m", "pip", "install", "-r", requirements.string(),
                  "--disable-pip-version-check"};
  if (have_folder) {
    const fs::path constraints = build_constraints_file(python, protected_packages(hooks.site), lock_folder);
    std::error_code ec;
    if (!constraints.empty() && fs::file_size(constraints, ec) > 0 && !ec) {
      options.argv.insert(options.argv.end(), {"-c", constraints.string()});
    }
  }
  options.cwd = requirements.parent_path();
  const fs::path log = lock_folder / "pip.log";
  options.out = options.err = have_folder ? platform::Output::File : platform::Output::Null;
  options.output_file = log;
  const InstallerRun run = run_installer_alone(hooks.config_dir, options, hooks.installer_limit, waits);
  if (run.exit_code != 0) {
    // For the log: why, or the installer's last line.
    std::string why = run.timed_out ? "timed out" : run.spawn_error ? run.spawn_error.message() : "";
    if (const auto output = have_folder ? read_file_bytes(log) : std::nullopt; why.empty() && output) {
      const std::string_view text = trim_ascii(*output);
      const std::size_t line = text.find_last_of('\n');
      why = utf8_with_replacement(line == std::string_view::npos ? text : text.substr(line + 1));
    }
    std::fprintf(stderr, "engine switch: the installer failed: %s\n", why.c_str());
  }
  if (have_folder) {
    std::error_code ec;
    fs::remove_all(lock_folder, ec);
  }
  return run.exit_code == 0;
}

// ---- after a kill ----

// libgit2 holds index.lock only while it writes the index at the end of a checkout: one made
// after the record was written is the killed switch's own.
void remove_killed_index_lock(git_repository* repo, const fs::path& config_dir) {
  const fs::path lock = fs::path(git_repository_path(repo)) / "index.lock";
  std::error_code ec;
  const auto locked = fs::last_write_time(lock, ec);
  if (ec) return;
  const auto recorded = fs::last_write_time(record_path(config_dir), ec);
  if (!ec && locked + std::chrono::seconds(2) >= recorded) fs::remove(lock, ec);
}

// Whether `file` holds what checking out `blob` at `path` writes, or the start of it: a write cut
// short, down to an empty file.
bool written_by_checkout(git_repository* repo, const git_oid& blob_id, const char* path, const fs::path& file) {
  git_blob* blob = nullptr;
  if (git_blob_lookup(&blob, repo, &blob_id) != 0) return false;
  git_buf content = GIT_BUF_INIT;
  git_blob_filter_options options = GIT_BLOB_FILTER_OPTIONS_INIT;
  options.flags = 0;  // binary content too, as the checkout writes it (else the answer is empty)
  bool written = false;
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (git_blob_filter(&content, blob, path, &options) == 0 && !ec && size <= content.size) {
    const auto bytes = read_file_bytes(file);
    written = bytes && std::string_view(content.ptr, bytes->size()) == *bytes;
  }
  git_buf_dispose(&content);
  git_blob_free(blob);
  return written;
}

// Removes what the interrupted checkout wrote of the files the target brings and the version
// before lacks (their content, or a part of it) and the folders they leave empty. A file of the
// user's at such a place would have cancelled the switch before it began; one put there since
// holds other content and stays.
void remove_added_files(git_repository* repo, git_tree* before_tree, git_tree* target_tree) {
  git_diff* diff = nullptr;
  if (git_diff_tree_to_tree(&diff, repo, before_tree, target_tree, nullptr) != 0) return;
  const fs::path workdir = fs::path(git_repository_workdir(repo)).parent_path();  // without its final "/"
  for (size_t i = 0, n = git_diff_num_deltas(diff); i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff, i);
    if (delta->status != GIT_DELTA_ADDED) continue;
    const fs::path file = workdir / delta->new_file.path;
    struct stat facts {};
    if (::lstat(file.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
        !written_by_checkout(repo, delta->new_file.id, delta->new_file.path, file)) {
      continue;
    }
    std::error_code ec;
    fs::remove(file, ec);
    for (fs::path folder = file.parent_path(); !ec && folder.string().starts_with(workdir.string() + "/");
         folder = folder.parent_path()) {
      if (!fs::remove(folder, ec)) break;  // not empty
    }
  }
  git_diff_free(diff);
}

// The version checked out in `folder` now, else `fallback`.
std::string version_now(const std::string& folder, const std::string& fallback) {
  if (OpenedRepo after = open_engine_repo(folder); after.repo) {
    const RepoFacts now = repo_facts(std::move(after), folder);
    if (!now.version.empty()) return now.version;
  }
  return fallback;
}

// What the task says while the dependencies are synchronised.
using Announce = std::function<void(const std::string& message)>;
constexpr const char* kDepsMessage = "正在自动同步 Python 依赖，请稍候…";

// Synchronises the engine's dependencies when requirements.txt changed from `hash_before`;
// whether they were synchronised, and the warning.
std::pair<bool, std::string> sync_dependencies(const ComfyUpdaterHooks& hooks, const std::string& folder,
                                               const std::string& hash_before, const Announce& announce) {
  const fs::path requirements = fs::path(folder) / "requirements.txt";
  if (!is_file(requirements) || file_sha256(requirements) == hash_before) return {false, ""};
  announce(kDepsMessage);
  std::optional<std::string> python;
  try {
    python = engine::installation(folder).python;
  } catch (const std::exception&) {
  }
  if (!python) return {false, "主程序版本已切换，未找到便携 Python，请手动检查依赖。"};
  const InstallerWaits waits{[&] { announce(kEarlierInstallerMessage); }, [&] { announce(kDepsMessage); }, {}};
  if (run_installer(*python, requirements, hooks, waits)) return {true, ""};
  return {false, "主程序版本已切换，但部分 Python 依赖同步未完成；若启动异常可稍后重试或一键回撤。"};
}

// What comes after a checkout that moved HEAD, in order: the snapshot of the version before, the
// edits of the version arrived at put back, the dependencies, and only then the record goes (a
// kill before that makes the next start do it again).
struct Finished {
  bool deps_synced = false;
  std::string warning;
  std::vector<std::string> notes;  // what became of the user's edits
};

Finished finish_switch(const ComfyUpdaterHooks& hooks, git_repository* repo, const SwitchRecord& record,
                       const std::optional<git_oid>& stash, const Announce& announce_deps) {
  Finished finished;
  record_snapshot(hooks.config_dir, record, stash);
  if (stash) finished.notes.push_back(set_aside_note(record));
  if (auto note = put_back_edits(repo, hooks.config_dir, record.target_commit)) finished.notes.push_back(*note);
  std::tie(finished.deps_synced, finished.warning) =
      sync_dependencies(hooks, record.folder, record.requirements_hash, announce_deps);
  clear_record(hooks.config_dir);
  return finished;
}

// What the repair of an interrupted switch did.
struct Repair {
  std::string message;  // the report; empty when nothing was done
  std::vector<std::string> notes;
  std::string warning;
  bool deps_synced = false;
  std::string version;  // the version checked out now
};

// Finishes a switch that was killed after HEAD moved, or returns the tree to the version before
// when it was killed earlier; never stashes what the interrupted checkout wrote.
Repair repair_switch(const ComfyUpdaterHooks& hooks, const SwitchRecord& record, const Announce& announce_deps) {
  const auto before = oid_from_hex(record.before_commit);
  const auto target = oid_from_hex(record.target_commit);
  if (record.folder.empty() || !before || (!target && !record.target_commit.empty())) {
    // Nothing to act on: reported once, not at every start.
    clear_record(hooks.config_dir);
    throw SwitchFailure("切换记录已损坏，请检查 ComfyUI 能否正常启动，必要时重新切换版本");
  }
  const std::string prefix = "上次版本切换被中断，";
  Repair repair;
  if (!target) {
    // Killed before its checkout was prepared (stopping the engine, fetching): nothing in the
    // tree was touched.
    clear_record(hooks.config_dir);
    repair.version = record.before_label();
    repair.message = prefix + "版本未改动（仍为 " + repair.version + "）";
    return repair;
  }
  OpenedRepo opened = open_engine_repo(record.folder);
  if (!opened.repo) throw SwitchFailure(opened.reason);
  git_repository* repo = opened.repo.get();
  const auto head = head_commit(repo);
  if (!head) throw SwitchFailure("无法读取 ComfyUI 的 Git 仓库信息");

  if (git_oid_equal(&*head, &*target)) {
    // HEAD moves only after a complete checkout: finish what comes after it.
    SwitchRecord finished = record;
    if (git_reference* ref = nullptr; git_reference_lookup(&ref, repo, record.backup_ref.c_str()) == 0) {
      git_reference_free(ref);
    } else {
      finished.backup_ref.clear();  // it could not be made
    }
    const auto stash = record.edits ? stash_named(repo, record.stash_message) : std::nullopt;
    Finished done = finish_switch(hooks, repo, finished, stash, announce_deps);
    repair.deps_synced = done.deps_synced;
    repair.warning = done.warning;
    repair.notes = std::move(done.notes);
    repair.version = version_now(record.folder, record.target);
    repair.message = prefix + "已完成切换：" + (record.mode == "update" ? "已更新至 " : "已回撤至 ") + repair.version +
                     (repair.deps_synced ? "（已同步依赖）" : "");
    return repair;
  }
  if (!git_oid_equal(&*head, &*before)) {
    // Someone moved HEAD since: the tree is theirs now.
    std::fprintf(stderr, "engine switch: HEAD moved after the interrupted switch; the tree is left as it is\n");
    clear_record(hooks.config_dir);
    repair.version = version_now(record.folder, "");
    return repair;
  }

  // HEAD never moved. Killed before the edits were in the stash: nothing was written yet.
  const auto stash = stash_named(repo, record.stash_message);
  repair.version = record.before_label();
  repair.message = prefix + "已恢复到切换前的版本 " + repair.version;
  if (record.edits && !stash) {
    delete_reference(repo, record.backup_ref);
    clear_record(hooks.config_dir);
    return repair;
  }
  // Otherwise every tracked file goes back to the version before: the edits are in the stash,
  // so what differs now is the checkout's (or the stash's own reset, cut short).
  const ObjectHandle before_tree = lookup(repo, *before, GIT_OBJECT_TREE);
  const ObjectHandle target_tree = lookup(repo, *target, GIT_OBJECT_TREE);
  if (!before_tree) throw SwitchFailure("找不到可回撤的历史版本记录");
  remove_killed_index_lock(repo, hooks.config_dir);
  // What the checkout may have written, and the edits the stash's own reset (perhaps cut short)
  // wrote; without the target's tree, every path of the version before.
  git_tree* const from_tree = reinterpret_cast<git_tree*>(before_tree.get());
  const std::vector<WrittenPath> written =
      with_edits(repo, target_tree ? changed_paths(repo, from_tree, reinterpret_cast<git_tree*>(target_tree.get()))
                                   : changed_paths(repo, nullptr, from_tree),
                 from_tree, record.edited_files);
  refuse_links(repo, written);
  if (target_tree) {
    // First what the checkout added: it frees the space the old files need.
    remove_added_files(repo, reinterpret_cast<git_tree*>(before_tree.get()),
                       reinterpret_cast<git_tree*>(target_tree.get()));
  }
  // The user's staged edits are in the stash, so the index is the version before's.
  if (index_as_tree(repo, before_tree.get()) != 0 || checkout_over(repo, before_tree.get(), written) != 0) {
    std::fprintf(stderr, "engine switch: returning to the version before failed: %s\n", git_error_text().c_str());
    throw SwitchFailure(git_disk_full(repo) ? "磁盘空间不足，无法恢复 ComfyUI 目录中的文件，请清理后重试"
                                            : "无法恢复 ComfyUI 目录中的文件");
  }
  if (stash && !restore_stash(repo, *stash, /*over_cut_reset=*/true)) {
    repair.warning = stash_kept_warning(record.stash_message);
  }
  delete_reference(repo, record.backup_ref);
  clear_record(hooks.config_dir);
  return repair;
}

// Stops the engine when it runs or is starting; `was_running` is set before the stop, so that a
// stop that fails still gets the engine started again. One another program started refuses.
void stop_engine(const ComfyUpdaterHooks& hooks, bool& was_running) {
  const engine::ComfyStatus engine_state = hooks.engine_status();
  if (!engine_state.online && engine_state.state != "starting") return;
  if (!engine_state.controllable) throw SwitchFailure("检测到非羽澄启动的 ComfyUI 正在运行，请先手动关闭后再操作");
  was_running = true;
  hooks.engine_control("stop");
}

// The same engine folder (both resolved when they exist).
bool same_folder(const std::string& a, const std::string& b) {
  std::error_code ec;
  const fs::path left = fs::weakly_canonical(a, ec);
  const fs::path right = fs::weakly_canonical(b, ec);
  return !ec ? left == right : a == b;
}

}  // namespace

// The folder claim goes before the task says "done" or "error": whoever sees the end may start
// the engine or the next piece of work at once.
void ComfyUpdater::execute(std::string mode, std::string target, std::shared_ptr<engine::FolderRewrite> rewrite) {
  Shared& shared = *shared_;
  bool was_running = false;
  auto start_again = [&] {
    if (!was_running) return;
    try {
      hooks_.engine_control("start");
    } catch (...) {
    }
  };
  // Outlive the steps below: the failure path undoes them in this repository.
  RepoFacts facts;
  SwitchRecord record;
  bool recorded = false;     // the record is in the configuration folder
  bool backed_up = false;    // the backup reference was made
  bool undo_stash = false;   // the edits are in the stash and no checkout followed
  bool checkout_ran = false;  // the checkout began: the stashed paths may hold what it wrote
  bool switched = false;     // HEAD moved: the record stays for the repair to finish
  bool tree_unsafe = false;  // the tree could not be returned to the version before: the record stays
  std::optional<git_oid> stash;
  try {
    // 1. stop
    shared.publish("stopping", 15, "正在检查并停止 ComfyUI…");
    stop_engine(hooks_, was_running);

    // 2. what the switch starts from; an earlier switch a kill interrupted is repaired first
    shared.publish("backing_up", 30, "正在备份当前版本信息…");
    const std::string folder = hooks_.engine_folder();
    if (const auto earlier = read_record(hooks_.config_dir); earlier && same_folder(earlier->folder, folder)) {
      // The engine that switch stopped comes back at the end of this one.
      was_running = was_running || earlier->engine_was_running;
      try {
        repair_switch(hooks_, *earlier, [](const std::string&) {});
      } catch (const SwitchFailure& e) {
        throw SwitchFailure(std::string("上次版本切换被中断，未能自动恢复：") + e.what());
      }
    }
    OpenedRepo opened = open_engine_repo(folder);
    if (!opened.repo) throw SwitchFailure(opened.reason);
    facts = repo_facts(std::move(opened), folder);
    git_repository* repo = facts.repo.get();
    if (!facts.head) throw SwitchFailure("无法读取 ComfyUI 的 Git 仓库信息");
    const git_oid before = *facts.head;
    record.folder = folder;
    record.mode = mode;
    record.target = target;
    record.before_commit = oid_hex(before);
    record.from_version = facts.version;
    record.requirements_hash = file_sha256(fs::path(folder) / "requirements.txt");
    record.stamp = local_time("%Y%m%d_%H%M%S");
    record.created_at = local_time("%Y-%m-%d %H:%M");
    record.engine_was_running = was_running;
    // From here a kill is repaired at the next start, which also starts the engine again.
    write_record(hooks_.config_dir, record);
    recorded = true;

    // 3. resolve the target
    git_oid target_commit;
    if (parse_stable_tag(target)) {
      auto local = local_tag_commit(repo, target);
      if (!local || mode == "update") {
        shared.publish("fetching", 48, "正在拉取正式版 " + target + "…");
        const auto origin = origin_url(repo);
        std::string last_error = "fetch failed";
        bool fetched = false;
        if (origin) {
          std::string expected;
          {
            std::lock_guard guard(shared.lock);
            if (const auto it = shared.origin_commits.find(*origin); it != shared.origin_commits.end()) {
              if (const auto tag = it->second.find(target); tag != it->second.end()) expected = tag->second;
            }
          }
          const auto candidates = remote_candidates(*origin, hooks_.sources());
          for (std::size_t i = 0; i < candidates.size() && !fetched; ++i) {
            // A copy must hold the commit origin advertised, when origin was heard.
            const RemoteResult result = fetch_tag(folder, candidates[i], target, i == 0 ? "" : expected);
            fetched = result.ok;
            if (!fetched) last_error = result.error;
          }
        } else {
          last_error = "no origin";
        }
        local = local_tag_commit(repo, target);
        if (!fetched && !local) {
          if (!origin) throw SwitchFailure("未找到 ComfyUI 的远程更新源（origin）");
          // The objects are written into the engine folder: a full disk fails the fetch too.
          throw SwitchFailure(no_space_left(folder) ? std::string(kDiskFullMessage) : friendly_remote_error(last_error));
        }
      }
      if (!local) throw SwitchFailure("未找到正式版 " + target);
      target_commit = *local;
    } else if (is_commit_target(target)) {
      const auto found = resolve_commit(repo, target);
      if (!found) throw SwitchFailure("找不到可回撤的历史版本记录");
      target_commit = *found;
    } else {
      throw SwitchFailure("目标版本号格式无效（仅支持正式版）");
    }
    const std::string label = target_label(hooks_.config_dir, target);

    // 4. already there: nothing is touched
    if (git_oid_equal(&target_commit, &before)) {
      clear_record(hooks_.config_dir);
      recorded = false;
      start_again();  // before "done", so a page that sees "done" finds the engine coming back
      rewrite.reset();
      {
        std::lock_guard guard(shared.lock);
        ComfyUpdateTask& task = shared.task;
        task.state = "done";
        task.percent = 100;
        task.message = "当前已是 " + label;
        task.from_version = facts.version;
        task.target_version = label;
        task.deps_synced = false;
        task.restarted = false;
        task.updated_at = epoch_now();
      }
      return;
    }

    // 5. what would be written through a link or over a file of the user's cancels it here,
    // before anything is stashed or written
    const ObjectHandle commit_object = lookup(repo, target_commit, GIT_OBJECT_COMMIT);
    const ObjectHandle target_tree = lookup(repo, target_commit, GIT_OBJECT_TREE);
    const ObjectHandle head_tree = lookup(repo, before, GIT_OBJECT_TREE);
    if (!commit_object || !target_tree || !head_tree) throw SwitchFailure("找不到可回撤的历史版本记录");
    git_tree* const from_tree = reinterpret_cast<git_tree*>(head_tree.get());
    git_tree* const to_tree = reinterpret_cast<git_tree*>(target_tree.get());
    const TrackedEdits edits = tracked_edits(repo);
    const std::vector<WrittenPath> changed = changed_paths(repo, from_tree, to_tree);
    // With edits, their stash resets every path the user changed (deletions too) and puts it back.
    refuse_links(repo, edits.edited.empty() ? changed : with_edits(repo, changed, from_tree, edits.touched));
    refuse_files_in_the_way(repo, commit_object.get(), from_tree);

    // 6. HEAD is about to move: the record completed, the backup reference, the edits into the stash
    shared.publish("checking_out", 68, "正在切换到 " + label + "…");
    record.target_commit = oid_hex(target_commit);
    record.backup_ref = "refs/quorvel-backup/" + record.stamp;
    record.stash_message = "quorvel-before-" + mode + "-" + record.stamp;
    record.edits = !edits.edited.empty();
    record.edited_files = edits.edited;
    write_record(hooks_.config_dir, record);
    if (git_reference* ref = nullptr;
        git_reference_create(&ref, repo, record.backup_ref.c_str(), &before, 1, "quorvel backup") == 0) {
      git_reference_free(ref);
      backed_up = true;
    } else {
      record.backup_ref.clear();
    }
    if (record.edits) stash = stash_edits(repo, edits.touched, record.stash_message);
    undo_stash = true;

    // 7. check out the paths that differ, and only those: tracked files that are the same in
    // both versions stay as they are (a placeholder behind a folder linked elsewhere is not
    // written through the link); untracked and ignored files are never removed or overwritten
    remove_changing_files(repo, commit_object.get());
    if (hooks_.at_checkout && hooks_.at_checkout()) return;  // a test's kill
    Conflicts conflicts{repo, from_tree, std::nullopt};
    PathArray changed_names(changed, &WrittenPath::path);
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    checkout.checkout_strategy = kCheckoutStrategy | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    checkout.paths = changed_names.array();
    checkout.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
    checkout.notify_cb = on_conflict;
    checkout.notify_payload = &conflicts;
    checkout_ran = true;
    // No paths would mean every path: two versions with the same tree have nothing to write.
    const int checked = changed.empty() ? 0 : git_checkout_tree(repo, commit_object.get(), &checkout);
    const bool disk_full = checked != 0 && git_disk_full(repo);
    if (checked != 0 || git_repository_set_head_detached(repo, &target_commit) != 0) {
      std::fprintf(stderr, "engine switch: checkout failed: %s\n", git_error_text().c_str());
      // Nothing moved: what the checkout added goes first (it frees the space the old files
      // need), the index and the tracked files come back from HEAD, then (below) the edits.
      remove_added_files(repo, from_tree, to_tree);
      if (index_as_tree(repo, head_tree.get()) != 0 || checkout_over(repo, head_tree.get(), changed) != 0) {
        std::fprintf(stderr, "engine switch: returning to the version before failed: %s\n", git_error_text().c_str());
        // The record stays, so the repair at the next start, or the next switch, finishes the
        // way back; the engine does not start from a half switched tree.
        tree_unsafe = true;
        throw SwitchFailure(std::string(disk_full || git_disk_full(repo) ? "磁盘空间不足，" : "") +
                            "ComfyUI 目录未能恢复到切换前的版本，暂不启动 ComfyUI；请处理后重新打开羽澄或再次切换，将自动恢复");
      }
      if (conflicts.in_the_way) throw SwitchFailure(in_the_way_text(*conflicts.in_the_way));
      throw SwitchFailure(disk_full ? std::string(kDiskFullMessage) : failure_text(mode));
    }
    switched = true;
    undo_stash = false;  // the checkout happened: the edits stay in the stash
    git_repository_state_cleanup(repo);

    // 8. the snapshot, the edits of the version arrived at, the dependencies; then the record goes
    Finished finished = finish_switch(hooks_, repo, record, stash, [&](const std::string& message) {
      shared.publish("installing_deps", 82, message);
    });

    // 9. restart
    bool restarted = false;
    if (was_running) {
      shared.publish("restarting", 94, "正在重新启动 ComfyUI…");
      try {
        hooks_.engine_control("start");
        restarted = true;
      } catch (const std::exception& e) {
        finished.warning += (finished.warning.empty() ? "" : " ") + std::string("自动重启 ComfyUI 失败（") + e.what() +
                            "），请到「运行状态」手动启动。";
      }
    }

    // 10. done
    const std::string version = version_now(folder, label);
    rewrite.reset();
    std::lock_guard guard(shared.lock);
    ComfyUpdateTask& task = shared.task;
    task.state = "done";
    task.percent = 100;
    task.message = with_notes(std::string(mode == "update" ? "已更新至" : "已回撤至") + " " + version +
                                  (finished.deps_synced ? "（已同步依赖）" : ""),
                              finished.notes);
    task.from_version = facts.version;
    task.target_version = version;
    task.error.clear();
    task.warning = finished.warning;
    task.deps_synced = finished.deps_synced;
    task.restarted = restarted;
    task.updated_at = epoch_now();
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (text.empty() || !dynamic_cast<const SwitchFailure*>(&e)) {
      // The engine control's refusal keeps its text; a full disk is named; anything else is
      // technical and goes only to the log.
      text = task_failure_message(e, failure_text(mode), "comfy-update");
    }
    std::string warning;
    if (!switched && !tree_unsafe) {
      // No checkout happened: the edits go back into their files, the backup reference and the
      // record go.
      if (undo_stash && stash && !restore_stash(facts.repo.get(), *stash, /*over_cut_reset=*/checkout_ran)) {
        warning = stash_kept_warning(record.stash_message);
      }
      if (backed_up) delete_reference(facts.repo.get(), record.backup_ref);
      if (recorded) clear_record(hooks_.config_dir);
    }
    if (!tree_unsafe) start_again();  // before "error", so the next switch finds the engine as it was
    rewrite.reset();
    std::lock_guard guard(shared.lock);
    ComfyUpdateTask& task = shared.task;
    task.state = "error";
    task.percent = 0;
    task.message = text;
    task.error = text;
    task.warning = warning;
    task.updated_at = epoch_now();
  } catch (...) {
    start_again();
    rewrite.reset();
    {
      std::lock_guard guard(shared.lock);
      shared.task.state = "error";
      shared.task.percent = 0;
      shared.task.message = shared.task.error = failure_text(mode);
      shared.task.updated_at = epoch_now();
    }
  }
}

void ComfyUpdater::recover_interrupted() {
  const auto record = read_record(hooks_.config_dir);
  if (!record) return;
  std::shared_ptr<engine::FolderRewrite> rewrite;
  {
    std::lock_guard claim(folder_work_claim());
    rewrite = std::make_shared<engine::FolderRewrite>();
  }
  {
    std::lock_guard guard(shared_->lock);
    ComfyUpdateTask& task = shared_->task;
    task = ComfyUpdateTask{};
    task.state = "checking_out";
    task.mode = record->mode;
    task.percent = 68;
    task.message = "正在恢复上次中断的版本切换…";
    task.interrupted = true;
    task.from_version = record->from_version;
    task.target_version = target_label(hooks_.config_dir, record->target);
    task.updated_at = epoch_now();
  }
  std::thread([self = shared_from_this(), rewrite = std::move(rewrite)]() mutable {
    self->run_recovery(std::move(rewrite));
  }).detach();
}

void ComfyUpdater::run_recovery(std::shared_ptr<engine::FolderRewrite> rewrite) {
  Shared& shared = *shared_;
  bool was_running = false;
  std::string mode = "update";
  try {
    const auto record = read_record(hooks_.config_dir);
    if (!record) return;
    mode = record->mode;
    // The engine must not run from the tree while it is repaired.
    stop_engine(hooks_, was_running);
    // The engine the killed switch stopped runs again afterwards, as it would have.
    was_running = was_running || record->engine_was_running;
    Repair repair = repair_switch(hooks_, *record, [&](const std::string& message) {
      shared.publish("installing_deps", 82, message);
    });
    bool restarted = false;
    if (was_running) {
      try {
        hooks_.engine_control("start");
        restarted = true;
      } catch (const std::exception& e) {
        repair.warning += (repair.warning.empty() ? "" : " ") + std::string("自动重启 ComfyUI 失败（") + e.what() +
                          "），请到「运行状态」手动启动。";
      }
      if (repair.message.empty()) repair.message = "上次版本切换被中断";
      repair.message += restarted ? "，ComfyUI 已重新启动" : "，但 ComfyUI 未能自动启动，请到「运行状态」手动启动";
    }
    std::fprintf(stderr, "engine switch: %s\n", repair.message.empty() ? "interrupted switch left alone" : repair.message.c_str());
    rewrite.reset();
    std::lock_guard guard(shared.lock);
    ComfyUpdateTask& task = shared.task;
    if (repair.message.empty()) {
      task = ComfyUpdateTask{};
      task.updated_at = epoch_now();
      return;
    }
    task.state = "done";
    task.percent = 100;
    task.message = with_notes(repair.message, repair.notes);
    task.target_version = repair.version;
    task.error.clear();
    task.warning = repair.warning;
    task.deps_synced = repair.deps_synced;
    task.restarted = restarted;
    task.updated_at = epoch_now();
  } catch (const std::exception& e) {
    // The record stays: the next start (or the next switch) tries again.
    const std::string reason = dynamic_cast<const SwitchFailure*>(&e) || dynamic_cast<const ValidationError*>(&e)
                                   ? std::string(e.what())
                                   : task_failure_message(e, failure_text(mode), "engine switch: repair");
    std::fprintf(stderr, "engine switch: repairing the interrupted switch failed: %s\n", e.what());
    if (was_running) {
      try {
        hooks_.engine_control("start");
      } catch (...) {
      }
    }
    rewrite.reset();
    std::lock_guard guard(shared.lock);
    ComfyUpdateTask& task = shared.task;
    task.state = "error";
    task.percent = 0;
    task.message = task.error = "上次版本切换被中断，未能自动恢复：" + reason;
    task.updated_at = epoch_now();
  }
}

}  // namespace quorvel::backend::maintenance
