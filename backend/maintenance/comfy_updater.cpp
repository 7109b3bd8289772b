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
#include "backend/maintenance/comfy_history.h"
#include "backend/maintenance/comfy_repo.h"
#include "backend/maintenance/edit_stash.h"
#include "backend/maintenance/git_remote.h"
#include "backend/maintenance/installer_run.h"
#include "backend/maintenance/pip_constraints.h"
#include "backend/maintenance/runtime_components.h"
#include "backend/maintenance/tree_switch.h"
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

std::string failure_text(const std::string& mode) {
  return mode == "update" ? "更新失败，请稍后重试" : "回撤失败，请稍后重试";
}

// What the done message says about edits the switch set aside.
std::string set_aside_note(const SwitchRecord& record) {
  return "本地修改" + files_text(record.edited_files) + "已存入 ComfyUI 目录的 Git 储藏「" + record.stash_message +
         "」，切换回 " + record.before_label() + " 时会自动放回";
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

// What comes after a checkout that moved HEAD, in order, each step journaled: the snapshot of the
// version before, the edits of the version arrived at put back, the dependencies, and only then
// the record goes (a kill before that makes the next start do it again).
struct Finished {
  bool deps_synced = false;
  std::string warning;
  std::vector<std::string> notes;  // what became of the user's edits
};

Finished finish_switch(const ComfyUpdaterHooks& hooks, git_repository* repo, SwitchRecord& record,
                       const std::optional<git_oid>& stash, const Announce& announce_deps) {
  Finished finished;
  record_snapshot(hooks.config_dir, record, stash);
  if (stash) finished.notes.push_back(set_aside_note(record));
  if (auto note = put_back_edits(repo, hooks.config_dir, record)) finished.notes.push_back(*note);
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

// Brings the tree of an interrupted switch to one whole state, then finishes what comes after a
// checkout when HEAD had moved; never stashes what the interrupted switch wrote.
Repair repair_switch(const ComfyUpdaterHooks& hooks, SwitchRecord record, const Announce& announce_deps) {
  const std::string prefix = "上次版本切换被中断，";
  Repair repair;
  switch (repair_tree(hooks.config_dir, record)) {
    case RepairedTo::nothing:
      repair.version = record.before_label();
      repair.message = prefix + "版本未改动（仍为 " + repair.version + "）";
      return repair;
    case RepairedTo::moved:
      repair.version = version_now(record.folder, "");
      return repair;
    case RepairedTo::before:
      repair.version = record.before_label();
      repair.message = prefix + "已恢复到切换前的版本 " + repair.version;
      return repair;
    case RepairedTo::target:
      break;
  }
  OpenedRepo opened = open_engine_repo(record.folder);
  if (!opened.repo) throw SwitchFailure(opened.reason);
  git_repository* repo = opened.repo.get();
  if (git_reference* ref = nullptr; git_reference_lookup(&ref, repo, record.backup_ref.c_str()) == 0) {
    git_reference_free(ref);
  } else {
    record.backup_ref.clear();  // it could not be made
  }
  std::optional<git_oid> stash;
  if (record.edits) {
    stash = oid_from_hex(record.stash_commit);
    if (!stash || !stash_listed(repo, *stash)) stash = stash_named(repo, record.stash_message);
  }
  Finished done = finish_switch(hooks, repo, record, stash, announce_deps);
  repair.deps_synced = done.deps_synced;
  repair.warning = done.warning;
  repair.notes = std::move(done.notes);
  repair.version = version_now(record.folder, record.target);
  repair.message = prefix + "已完成切换：" + (record.mode == "update" ? "已更新至 " : "已回撤至 ") + repair.version +
                   (repair.deps_synced ? "（已同步依赖）" : "");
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

// The target's commit: a formal tag fetched (always for an update) through the remote candidates,
// or a commit of the repository.
git_oid resolve_target(git_repository* repo, const std::string& folder, const std::string& mode,
                       const std::string& target, const std::string& expected, const RemoteSources& sources,
                       const std::function<void()>& announce_fetch) {
  if (!parse_stable_tag(target)) {
    if (!is_commit_target(target)) throw SwitchFailure("目标版本号格式无效（仅支持正式版）");
    const auto found = resolve_commit(repo, target);
    if (!found) throw SwitchFailure("找不到可回撤的历史版本记录");
    return *found;
  }
  auto local = local_tag_commit(repo, target);
  if (!local || mode == "update") {
    announce_fetch();
    const auto origin = origin_url(repo);
    std::string last_error = "fetch failed";
    bool fetched = false;
    if (origin) {
      const auto candidates = remote_candidates(*origin, sources);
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
      // The objects are written into the engine folder: a full disk fails the fetch, and its
      // error says so.
      const WriteFailure failure{0, last_error};
      throw SwitchFailure(failure.disk_full(repo) ? std::string(kDiskFullMessage) : friendly_remote_error(last_error));
    }
  }
  if (!local) throw SwitchFailure("未找到正式版 " + target);
  return *local;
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
  auto end_task = [&](const std::string& state, const std::function<void(ComfyUpdateTask&)>& fill) {
    rewrite.reset();
    std::lock_guard guard(shared.lock);
    ComfyUpdateTask& task = shared.task;
    task.state = state;
    fill(task);
    task.updated_at = epoch_now();
  };
  SwitchRecord record;
  bool recorded = false;         // the record is in the configuration folder and HEAD did not move
  bool left_for_repair = false;  // the tree is not whole: the record stays, the engine stays stopped
  try {
    // 1. stop
    shared.publish("stopping", 15, "正在检查并停止 ComfyUI…");
    stop_engine(hooks_, was_running);

    // 2. an earlier switch a kill interrupted is finished or undone before anything is looked at
    shared.publish("backing_up", 30, "正在备份当前版本信息…");
    const std::string folder = hooks_.engine_folder();
    if (const auto earlier = read_record(hooks_.config_dir); earlier && same_folder(earlier->folder, folder)) {
      // The engine that switch stopped comes back at the end of this one.
      was_running = was_running || earlier->engine_was_running;
      try {
        repair_switch(hooks_, *earlier, [](const std::string&) {});
      } catch (const SwitchFailure& e) {
        left_for_repair = true;
        throw SwitchFailure(std::string("上次版本切换被中断，未能自动恢复：") + e.what());
      }
    }

    // 3. what the switch starts from, recorded: from here a kill is repaired at the next start
    OpenedRepo opened = open_engine_repo(folder);
    if (!opened.repo) throw SwitchFailure(opened.reason);
    const RepoFacts facts = repo_facts(std::move(opened), folder);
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
    recorded = true;
    write_record(hooks_.config_dir, record);

    // 4. the target
    std::string expected;
    if (const auto origin = origin_url(repo)) {
      std::lock_guard guard(shared.lock);
      if (const auto it = shared.origin_commits.find(*origin); it != shared.origin_commits.end()) {
        if (const auto tag = it->second.find(target); tag != it->second.end()) expected = tag->second;
      }
    }
    const git_oid target_commit = resolve_target(repo, folder, mode, target, expected, hooks_.sources(), [&] {
      shared.publish("fetching", 48, "正在拉取正式版 " + target + "…");
    });
    const std::string label = target_label(hooks_.config_dir, target);

    // 5. already there: nothing is touched
    if (git_oid_equal(&target_commit, &before)) {
      clear_record(hooks_.config_dir);
      recorded = false;
      start_again();  // before "done", so a page that sees "done" finds the engine coming back
      end_task("done", [&](ComfyUpdateTask& task) {
        task.percent = 100;
        task.message = "当前已是 " + label;
        task.from_version = facts.version;
        task.target_version = label;
        task.deps_synced = false;
        task.restarted = false;
      });
      return;
    }

    // 6. what would be written through a link or over something of the user's cancels it here,
    // before anything is written; then the work tree's transaction, which undoes itself on a failure
    TreeSwitch tree(repo, before, target_commit);
    shared.publish("checking_out", 68, "正在切换到 " + label + "…");
    record.target_commit = oid_hex(target_commit);
    record.backup_ref = "refs/quorvel-backup/" + record.stamp;
    record.stash_message = "quorvel-before-" + mode + "-" + record.stamp;
    record.step = switch_step::kPrepared;
    write_record(hooks_.config_dir, record);
    if (git_reference* ref = nullptr;
        git_reference_create(&ref, repo, record.backup_ref.c_str(), &before, 1, "quorvel backup") == 0) {
      git_reference_free(ref);
    } else {
      record.backup_ref.clear();
    }
    const auto stash = tree.run(hooks_.config_dir, record, hooks_.at_checkout, left_for_repair);
    if (!stash) return;  // a test's kill
    recorded = false;    // HEAD moved: the record goes only once everything after is done

    // 7. the snapshot, the edits of the version arrived at, the dependencies; then the record goes
    Finished finished = finish_switch(hooks_, repo, record, *stash, [&](const std::string& message) {
      shared.publish("installing_deps", 82, message);
    });

    // 8. restart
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

    // 9. done
    const std::string version = version_now(folder, label);
    end_task("done", [&](ComfyUpdateTask& task) {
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
    });
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (text.empty() || !dynamic_cast<const SwitchFailure*>(&e)) {
      // The engine control's refusal keeps its text; a full disk is named; anything else is
      // technical and goes only to the log.
      text = task_failure_message(e, failure_text(mode), "comfy-update");
    }
    // Before HEAD moved, with the tree whole, the record goes (the transaction removed it already
    // when it undid its steps).
    if (recorded && !left_for_repair) clear_record(hooks_.config_dir);
    if (!left_for_repair) start_again();  // before "error", so the next switch finds the engine as it was
    end_task("error", [&](ComfyUpdateTask& task) {
      task.percent = 0;
      task.message = text;
      task.error = text;
      task.warning.clear();
    });
  } catch (...) {
    start_again();
    end_task("error", [&](ComfyUpdateTask& task) {
      task.percent = 0;
      task.message = task.error = failure_text(mode);
    });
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
