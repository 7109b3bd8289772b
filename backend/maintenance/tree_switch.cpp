#include "backend/maintenance/tree_switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>

#include "backend/atomic_file.h"
#include "backend/maintenance/comfy_history.h"
#include "backend/maintenance/comfy_repo.h"
#include "backend/maintenance/edit_stash.h"
#include "backend/safe_message.h"
#include "common/text.h"
#include "platform/file.h"

namespace quorvel::backend::maintenance {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// The journal lists the files edited in the engine's tree, which may be thousands.
constexpr std::uintmax_t kSwitchRecordCap = std::uintmax_t{64} << 20;

fs::path record_path(const fs::path& config_dir) { return config_dir / kComfyPendingFile; }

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

// Before anything is touched: a file the target brings that the user already has (untracked
// or ignored) cancels the switch with its name.
void refuse_files_in_the_way(git_repository* repo, git_object* target_commit, git_tree* head_tree) {
  Conflicts conflicts{repo, head_tree, std::nullopt};
  git_checkout_options dry = GIT_CHECKOUT_OPTIONS_INIT;
  dry.checkout_strategy = kCheckoutStrategy | GIT_CHECKOUT_DRY_RUN | GIT_CHECKOUT_DONT_WRITE_INDEX;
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

// libgit2 holds a lock file (the name with ".lock") only while it writes the index, a reference
// or its log: one made after the record was last written is the killed switch's own, and would
// refuse every later write of that file (git's too).
void remove_killed_locks(git_repository* repo, const fs::path& config_dir, const SwitchRecord& record) {
  std::error_code ec;
  const auto recorded = fs::last_write_time(record_path(config_dir), ec);
  if (ec) return;
  const fs::path git = git_repository_path(repo);
  std::vector<std::string> names = {"index", "HEAD", "logs/HEAD", "packed-refs", "refs/stash", "logs/refs/stash"};
  if (!record.backup_ref.empty()) {
    names.push_back(record.backup_ref);
    names.push_back("logs/" + record.backup_ref);
  }
  for (const std::string& name : names) {
    const fs::path lock = git / (name + ".lock");
    const auto locked = fs::last_write_time(lock, ec);
    if (!ec && locked + std::chrono::seconds(2) >= recorded) fs::remove(lock, ec);
  }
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

// Untracked content where the switch writes a tracked file: a folder at the file's path (the
// tracked file deleted), or a file where the versions have a folder. The forced writes would
// remove it with its content, so it cancels the switch as a file in the way does.
void refuse_untracked_at_tracked(git_repository* repo, const std::vector<WrittenPath>& paths) {
  const char* workdir = git_repository_workdir(repo);
  if (!workdir) return;
  const fs::path root = fs::path(workdir).parent_path();
  std::set<std::string> folders_seen;
  for (const WrittenPath& written : paths) {
    struct stat facts {};
    if (::lstat((root / written.path).c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)) {
      throw SwitchFailure("ComfyUI 目录中「" + shown_path(written.path) +
                          "」是未纳入版本管理的文件夹，而版本中此处是文件，切换会删除其中的内容，已取消切换");
    }
    const std::string_view path = written.path;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const std::string folder(path.substr(0, slash));
      if (!folders_seen.insert(folder).second) continue;
      if (::lstat((root / folder).c_str(), &facts) == 0 && !S_ISDIR(facts.st_mode) && !S_ISLNK(facts.st_mode)) {
        throw SwitchFailure(in_the_way_text(folder));
      }
    }
  }
}

// The order of the steps, for "at least this far".
int step_rank(const std::string& step) {
  using namespace switch_step;
  for (int rank = 0; const char* name : {kPrepared, kSaving, kResetting, kCheckingOut, kSwitched, kPuttingBack, kPutBack}) {
    if (step == name) return rank;
    ++rank;
  }
  return -1;
}

std::set<std::string> as_set(const std::vector<std::string>& paths) { return {paths.begin(), paths.end()}; }

std::string disk_prefix(bool full) { return full ? "磁盘空间不足，" : ""; }

// The stash of the edits the journal names: the commit it recorded while that is listed, else the
// newest by its message; nothing before it was made.
std::optional<git_oid> journal_stash(git_repository* repo, const SwitchRecord& record) {
  if (const auto recorded = oid_from_hex(record.stash_commit)) {
    return stash_listed(repo, *recorded) ? recorded : std::nullopt;
  }
  return step_rank(record.step) >= step_rank(switch_step::kSaving) || record.step.empty()
             ? stash_named(repo, record.stash_message)
             : std::nullopt;
}

// Back to the version before with the edits in their files, from whatever step the journal names
// (each part does nothing when its step was not begun, so running it again is harmless): what the
// checkout added goes (it frees the space the old files need), the paths it wrote come back from
// HEAD, files and index entries, then the edits from their stash (over what the reset wrote),
// which goes once every path holds it. Then the backup reference and the record go. Throws
// SwitchFailure with the record kept when the tree cannot be made whole.
void undo_to_before(git_repository* repo, const fs::path& config_dir, const SwitchRecord& record, git_tree* before_tree,
                    git_tree* target_tree) {
  const int rank = step_rank(record.step);
  // A write that failed may leave its lock behind (libgit2 does for a reference whose log could
  // not be written), as a kill does.
  remove_killed_locks(repo, config_dir, record);
  const auto stash = journal_stash(repo, record);
  if (rank >= step_rank(switch_step::kCheckingOut) || record.step.empty()) {
    std::vector<WrittenPath> written;
    if (target_tree) {
      written = changed_paths(repo, before_tree, target_tree);
      remove_added_files(repo, before_tree, target_tree);
    } else {
      written = changed_paths(repo, nullptr, before_tree);
    }
    // The edited paths come back from their stash below; without it (the user dropped it) they
    // hold the edits still and stay as they are.
    const std::set<std::string> touched = as_set(record.touched_files);
    if (!stash) std::erase_if(written, [&](const WrittenPath& p) { return touched.contains(p.path); });
    refuse_links(repo, written);
    std::vector<std::string> names;
    for (const WrittenPath& p : written) names.push_back(p.path);
    WriteFailure failure;
    if (checkout_over(repo, reinterpret_cast<git_object*>(before_tree), written) != 0) {
      failure = git_failure("returning to the version before");
    } else {
      // A checkout cut short has staged what it wrote: without this, the files it added would
      // stay as staged additions and the next switch would set them aside as the user's.
      index_entries_as(repo, before_tree, names, failure);
    }
    if (!failure.text.empty()) {
      std::fprintf(stderr, "engine switch: %s\n", failure.text.c_str());
      throw SwitchFailure(disk_prefix(failure.disk_full(repo)) +
                          "ComfyUI 目录未能恢复到切换前的版本，暂不启动 ComfyUI；请处理后重新打开羽澄或再次切换，将自动恢复");
    }
  }
  if (stash) {
    WriteFailure failure;
    if (rank < step_rank(switch_step::kResetting) && !record.step.empty()) {
      // Made, but nothing was reset: the edits are in their files, the entry is a copy.
      drop_stash(repo, *stash);
    } else if (!put_back_stash(repo, *stash, as_set(record.intent_to_add), failure)) {
      std::fprintf(stderr, "engine switch: putting the edits back failed: %s\n", failure.text.c_str());
      throw SwitchFailure(disk_prefix(failure.disk_full(repo)) + "本地修改未能放回原文件，仍完整保存在 ComfyUI 目录的 Git 储藏「" +
                          record.stash_message + "」中；请处理后重新打开羽澄或再次切换，将自动放回");
    }
  }
  delete_reference(repo, record.backup_ref);
  clear_record(config_dir);
}

}  // namespace

// ---- the journal ----

namespace {

// The record's fields as the file names them (the flags and the format are written apart).
const std::pair<const char*, std::string SwitchRecord::*> kRecordTexts[] = {
    {"comfy_dir", &SwitchRecord::folder},
    {"mode", &SwitchRecord::mode},
    {"target", &SwitchRecord::target},
    {"target_commit", &SwitchRecord::target_commit},
    {"before_commit", &SwitchRecord::before_commit},
    {"from_version", &SwitchRecord::from_version},
    {"backup_ref", &SwitchRecord::backup_ref},
    {"step", &SwitchRecord::step},
    {"stash_commit", &SwitchRecord::stash_commit},
    {"stash_message", &SwitchRecord::stash_message},
    {"put_back_commit", &SwitchRecord::put_back_commit},
    {"put_back_stash", &SwitchRecord::put_back_stash},
    {"put_back_label", &SwitchRecord::put_back_label},
    {"put_back_note", &SwitchRecord::put_back_note},
    {"requirements_hash", &SwitchRecord::requirements_hash},
    {"stamp", &SwitchRecord::stamp},
    {"created_at", &SwitchRecord::created_at},
};
const std::pair<const char*, std::vector<std::string> SwitchRecord::*> kRecordLists[] = {
    {"edited_files", &SwitchRecord::edited_files},
    {"touched_files", &SwitchRecord::touched_files},
    {"intent_to_add", &SwitchRecord::intent_to_add},
    {"put_back_files", &SwitchRecord::put_back_files},
    {"put_back_intent_to_add", &SwitchRecord::put_back_intent_to_add},
};

}  // namespace

json SwitchRecord::to_json() const {
  json doc = {{"format", 2}, {"edits", edits}, {"engine_was_running", engine_was_running}};
  for (const auto& [key, member] : kRecordTexts) doc[key] = this->*member;
  for (const auto& [key, member] : kRecordLists) doc[key] = this->*member;
  return doc;
}

std::string SwitchRecord::before_label() const {
  return !from_version.empty() ? from_version : before_commit.substr(0, 8);
}

std::optional<SwitchRecord> read_record(const fs::path& config_dir) {
  std::error_code ec;
  if (config_dir.empty() || !fs::exists(record_path(config_dir), ec)) return std::nullopt;
  SwitchRecord record;
  const auto doc = read_json_file(record_path(config_dir), false, {}, kSwitchRecordCap);
  if (!doc) return record;
  for (const auto& [key, member] : kRecordTexts) record.*member = text_member(*doc, key);
  for (const auto& [key, member] : kRecordLists) record.*member = text_list(*doc, key);
  // The repair deletes it: anything but a backup of ours (the user's branch, a path out of the
  // repository) is not taken from the file.
  int valid = 0;
  if (!record.backup_ref.starts_with("refs/quorvel-backup/") ||
      git_reference_name_is_valid(&valid, record.backup_ref.c_str()) != 0 || !valid) {
    record.backup_ref.clear();
  }
  // Unknown counts as edited: nothing is reset unless their stash is found.
  const auto edits = doc->find("edits");
  record.edits = edits == doc->end() || !edits->is_boolean() || edits->get<bool>();
  if (!doc->contains("touched_files")) record.touched_files = record.edited_files;  // an earlier record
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

std::optional<git_oid> oid_from_hex(const std::string& hex) {
  git_oid oid;
  if (hex.size() != GIT_OID_HEXSZ || git_oid_fromstr(&oid, hex.c_str()) != 0) return std::nullopt;
  return oid;
}

std::string shown_path(std::string_view path) { return utf8_with_replacement(utf8_prefix(path, 200)); }

std::string files_text(const std::vector<std::string>& files) {
  if (files.empty()) return "";
  std::string text = "（";
  for (std::size_t i = 0; i < files.size() && i < 3; ++i) text += (i ? "、" : "") + shown_path(files[i]);
  if (files.size() > 3) text += " 等 " + std::to_string(files.size()) + " 个文件";
  return text + "）";
}

void delete_reference(git_repository* repo, const std::string& name) {
  git_reference* ref = nullptr;
  if (name.empty() || git_reference_lookup(&ref, repo, name.c_str()) != 0) return;
  git_reference_delete(ref);
  git_reference_free(ref);
}

// ---- the switch ----

struct TreeSwitch::Parts {
  git_repository* repo;
  git_oid before, target;
  ObjectHandle commit_object, target_tree, head_tree;
  TrackedEdits edits;
  std::vector<std::string> intent_to_add;
  std::vector<WrittenPath> changed;

  git_tree* from() const { return reinterpret_cast<git_tree*>(head_tree.get()); }
  git_tree* to() const { return reinterpret_cast<git_tree*>(target_tree.get()); }
};

TreeSwitch::TreeSwitch(git_repository* repo, const git_oid& before, const git_oid& target)
    : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  p.repo = repo;
  p.before = before;
  p.target = target;
  p.commit_object = lookup(repo, target, GIT_OBJECT_COMMIT);
  p.target_tree = lookup(repo, target, GIT_OBJECT_TREE);
  p.head_tree = lookup(repo, before, GIT_OBJECT_TREE);
  if (!p.commit_object || !p.target_tree || !p.head_tree) throw SwitchFailure("找不到可回撤的历史版本记录");
  p.edits = tracked_edits(repo);
  p.intent_to_add = intent_to_add_paths(repo);
  // Intent-to-add entries are edits too: their stash keeps the files, the put-back the entries.
  for (const std::string& path : p.intent_to_add) {
    for (auto* list : {&p.edits.edited, &p.edits.touched}) {
      if (std::find(list->begin(), list->end(), path) == list->end()) list->push_back(path);
    }
  }
  std::sort(p.edits.edited.begin(), p.edits.edited.end());
  std::sort(p.edits.touched.begin(), p.edits.touched.end());
  p.changed = changed_paths(repo, p.from(), p.to());
  // With edits, their stash resets every path the user changed (deletions too) and puts it back.
  const std::vector<WrittenPath> written =
      p.edits.edited.empty() ? p.changed : with_edits(repo, p.changed, p.from(), p.edits.touched);
  refuse_links(repo, written);
  refuse_untracked_at_tracked(repo, written);
  refuse_files_in_the_way(repo, p.commit_object.get(), p.from());
}

TreeSwitch::~TreeSwitch() = default;

const std::vector<std::string>& TreeSwitch::edited() const { return parts_->edits.edited; }
const std::vector<std::string>& TreeSwitch::touched() const { return parts_->edits.touched; }
const std::vector<std::string>& TreeSwitch::intent_to_add() const { return parts_->intent_to_add; }

std::optional<std::optional<git_oid>> TreeSwitch::run(const fs::path& config_dir, SwitchRecord& record,
                                                      const std::function<bool()>& at_checkout, bool& left_for_repair) {
  Parts& p = *parts_;
  git_repository* repo = p.repo;
  record.edits = !p.edits.edited.empty();
  record.edited_files = p.edits.edited;
  record.touched_files = p.edits.touched;
  record.intent_to_add = p.intent_to_add;
  auto journal = [&](const char* step) {
    record.step = step;
    write_record(config_dir, record);
  };
  // Any failure below: back to the version before, then the failure's own text.
  auto undo_and_throw = [&](const std::string& text) {
    try {
      undo_to_before(repo, config_dir, record, p.from(), p.to());
    } catch (const SwitchFailure&) {
      left_for_repair = true;
      throw;
    }
    throw SwitchFailure(text);
  };
  const std::string save_text = "无法保存 ComfyUI 目录中的本地修改，已取消切换";
  std::optional<git_oid> stash;
  try {
    if (record.edits) {
      // A stash that finds the index locked cannot reset it: nothing is begun.
      if (!index_lockable(repo)) {
        std::fprintf(stderr, "engine switch: saving the edits failed: the index is locked\n");
        undo_and_throw(save_text);
      }
      journal(switch_step::kSaving);
      WriteFailure failure;
      stash = save_stash(repo, p.edits.touched, record.stash_message, failure);
      if (!stash) {
        std::fprintf(stderr, "engine switch: saving the edits failed: %s\n", failure.text.c_str());
        undo_and_throw(disk_prefix(failure.disk_full(repo)) + save_text);
      }
      record.stash_commit = oid_hex(*stash);
      journal(switch_step::kResetting);
      if (!reset_to_head(repo, p.edits.touched, failure)) {
        std::fprintf(stderr, "engine switch: resetting the edited files failed: %s\n", failure.text.c_str());
        undo_and_throw(disk_prefix(failure.disk_full(repo)) + save_text);
      }
    }
    journal(switch_step::kCheckingOut);
    // Check out the paths that differ, and only those: tracked files that are the same in both
    // versions stay as they are (a placeholder behind a folder linked elsewhere is not written
    // through the link); untracked and ignored files are never removed or overwritten.
    remove_changing_files(repo, p.commit_object.get());
    if (at_checkout && at_checkout()) return std::nullopt;  // a test's kill
    Conflicts conflicts{repo, p.from(), std::nullopt};
    PathArray changed_names(p.changed, &WrittenPath::path);
    git_checkout_options checkout = GIT_CHECKOUT_OPTIONS_INIT;
    checkout.checkout_strategy = kCheckoutStrategy | GIT_CHECKOUT_DISABLE_PATHSPEC_MATCH;
    checkout.paths = changed_names.array();
    checkout.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
    checkout.notify_cb = on_conflict;
    checkout.notify_payload = &conflicts;
    // No paths would mean every path: two versions with the same tree have nothing to write.
    const int checked = p.changed.empty() ? 0 : git_checkout_tree(repo, p.commit_object.get(), &checkout);
    WriteFailure failure;
    if (checked != 0) failure = git_failure("checking out");
    if (checked == 0 && git_repository_set_head_detached(repo, &p.target) != 0) failure = git_failure("moving HEAD");
    if (!failure.text.empty()) {
      std::fprintf(stderr, "engine switch: %s\n", failure.text.c_str());
      if (conflicts.in_the_way) undo_and_throw(in_the_way_text(*conflicts.in_the_way));
      undo_and_throw(failure.disk_full(repo) ? std::string(kDiskFullMessage) : std::string());
    }
  } catch (const SwitchFailure&) {
    throw;
  } catch (const std::system_error& e) {
    // The journal could not be written: back to the version before, the disk named when full.
    std::fprintf(stderr, "engine switch: writing the switch record failed: %s\n", e.what());
    undo_and_throw(is_disk_full(e.code()) ? std::string(kDiskFullMessage) : std::string());
  }
  git_repository_state_cleanup(repo);
  try {
    journal(switch_step::kSwitched);
  } catch (const std::exception& e) {
    // HEAD is at the target: the journal's "checking_out" with HEAD there means the same.
    std::fprintf(stderr, "engine switch: writing the switch record failed: %s\n", e.what());
  }
  return stash;
}

// ---- the put-back ----

std::optional<std::string> put_back_edits(git_repository* repo, const fs::path& config_dir, SwitchRecord& record) {
  if (record.step == switch_step::kPutBack) {
    return record.put_back_note.empty() ? std::nullopt : std::optional<std::string>(record.put_back_note);
  }
  auto finish = [&](std::string note) {
    record.put_back_note = note;
    record.step = switch_step::kPutBack;
    write_record(config_dir, record);
    return note.empty() ? std::nullopt : std::optional<std::string>(note);
  };
  if (record.step != switch_step::kPuttingBack) {
    // The stash an earlier switch made on this version, as the history names it.
    const ojson history = read_history(config_dir);
    const auto entry = std::find_if(history.begin(), history.end(),
                                    [&](const ojson& e) { return e["commit"] == record.target_commit; });
    if (entry == history.end() || text_member(*entry, "stash").empty()) return finish("");
    const std::string name = text_member(*entry, "stash");
    const std::string tag = text_member(*entry, "tag");
    record.put_back_stash = name;
    record.put_back_label = !tag.empty() ? tag : record.target_commit.substr(0, 8);
    record.put_back_files = text_list(*entry, "stash_files");
    record.put_back_intent_to_add = text_list(*entry, "stash_intent_to_add");
    const auto recorded = oid_from_hex(text_member(*entry, "stash_commit"));
    std::optional<git_oid> stash = recorded ? recorded : stash_named(repo, name);
    if (stash && !stash_listed(repo, *stash)) stash.reset();
    const std::string on = "之前在 " + record.put_back_label + " 上的本地修改";
    if (!stash) {
      forget_stash(config_dir, record.target_commit);
      return finish(on + "所在的 Git 储藏「" + name + "」已不存在，未能放回");
    }
    record.put_back_commit = oid_hex(*stash);
    record.step = switch_step::kPuttingBack;
    write_record(config_dir, record);
  }
  const std::string on = "之前在 " + record.put_back_label + " 上的本地修改";
  const auto stash = oid_from_hex(record.put_back_commit);
  WriteFailure failure;
  // Dropped only once every path held it: a stash no longer listed was put back.
  if (stash && stash_listed(repo, *stash) &&
      !put_back_stash(repo, *stash, as_set(record.put_back_intent_to_add), failure)) {
    std::fprintf(stderr, "engine switch: putting back %s failed: %s\n", record.put_back_stash.c_str(),
                 failure.text.c_str());
    remove_killed_locks(repo, config_dir, record);
    return finish(disk_prefix(failure.disk_full(repo)) + on + "未能自动放回，仍完整保存在 Git 储藏「" + record.put_back_stash +
                  "」中（原文件保持目标版本的内容，可稍后用 git stash pop 放回）");
  }
  forget_stash(config_dir, record.target_commit);
  return finish(on + files_text(record.put_back_files) + "已放回");
}

// ---- the repair ----

RepairedTo repair_tree(const fs::path& config_dir, SwitchRecord& record) {
  const auto before = oid_from_hex(record.before_commit);
  const auto target = oid_from_hex(record.target_commit);
  if (record.folder.empty() || !before || (!target && !record.target_commit.empty())) {
    // Nothing to act on: reported once, not at every start.
    clear_record(config_dir);
    throw SwitchFailure("切换记录已损坏，请检查 ComfyUI 能否正常启动，必要时重新切换版本");
  }
  OpenedRepo opened = open_engine_repo(record.folder);
  if (!opened.repo) throw SwitchFailure(opened.reason);
  git_repository* repo = opened.repo.get();
  if (!target) {
    // Killed before its checkout was prepared (stopping the engine, fetching, looking at the
    // tree): nothing in the tree was written.
    remove_killed_locks(repo, config_dir, record);
    clear_record(config_dir);
    return RepairedTo::nothing;
  }
  const auto head = head_commit(repo);
  if (!head) throw SwitchFailure("无法读取 ComfyUI 的 Git 仓库信息");
  const ObjectHandle before_tree = lookup(repo, *before, GIT_OBJECT_TREE);
  const ObjectHandle target_tree = lookup(repo, *target, GIT_OBJECT_TREE);
  if (git_oid_equal(&*head, &*target)) {
    // HEAD moves only after a complete checkout: the put-back under way is finished (or undone
    // to the target's content); the steps after it are the caller's.
    remove_killed_locks(repo, config_dir, record);
    if (record.step == switch_step::kPuttingBack) {
      const auto stash = oid_from_hex(record.put_back_commit);
      std::vector<std::string> paths = stash ? stash_paths(repo, *stash) : std::vector<std::string>{};
      remove_put_back_leftovers(repo, paths);
    }
    return RepairedTo::target;
  }
  if (!git_oid_equal(&*head, &*before)) {
    // Someone moved HEAD since: the tree is theirs now.
    std::fprintf(stderr, "engine switch: HEAD moved after the interrupted switch; the tree is left as it is\n");
    clear_record(config_dir);
    return RepairedTo::moved;
  }
  if (!before_tree) throw SwitchFailure("找不到可回撤的历史版本记录");
  remove_killed_locks(repo, config_dir, record);
  if (const auto stash = oid_from_hex(record.stash_commit)) remove_put_back_leftovers(repo, stash_paths(repo, *stash));
  undo_to_before(repo, config_dir, record, reinterpret_cast<git_tree*>(before_tree.get()),
                 reinterpret_cast<git_tree*>(target_tree.get()));
  return RepairedTo::before;
}

}  // namespace quorvel::backend::maintenance
