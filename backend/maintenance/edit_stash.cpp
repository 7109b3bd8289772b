#include "backend/maintenance/edit_stash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "backend/maintenance/comfy_repo.h"
#include "common/file_text.h"

namespace quorvel::backend::maintenance {

namespace fs = std::filesystem;

namespace {

struct Freer {
  void operator()(git_commit* p) const { git_commit_free(p); }
  void operator()(git_tree* p) const { git_tree_free(p); }
  void operator()(git_index* p) const { git_index_free(p); }
  void operator()(git_reference* p) const { git_reference_free(p); }
  void operator()(git_signature* p) const { git_signature_free(p); }
  void operator()(git_diff* p) const { git_diff_free(p); }
  void operator()(git_tree_entry* p) const { git_tree_entry_free(p); }
  void operator()(git_config* p) const { git_config_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

constexpr const char* kStashRef = "refs/stash";

// A libgit2 call that failed, with the system's error number it left.
void check(int result, const char* what) {
  if (result < 0) throw git_failure(what);
}

// How git names the place a stash was made: the branch, or "(no branch)" on a detached HEAD.
std::string branch_label(git_repository* repo) {
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo) != 0) return "(no branch)";
  Owned<git_reference> owned(head);
  const char* name = git_reference_name(head);
  constexpr std::string_view kHeads = "refs/heads/";
  if (std::string_view(name).starts_with(kHeads)) return std::string(name + kHeads.size());
  return "(no branch)";
}

git_commit* lookup_commit(git_repository* repo, const git_oid& id, const char* what) {
  git_commit* commit = nullptr;
  check(git_commit_lookup(&commit, repo, &id), what);
  return commit;
}

git_commit* make_commit(git_repository* repo, const git_signature* author, const std::string& message,
                        git_tree* tree, std::vector<const git_commit*> parents) {
  git_oid id;
  check(git_commit_create(&id, repo, nullptr, author, author, nullptr, message.c_str(), tree, parents.size(),
                          parents.data()),
        "writing the stash commit");
  return lookup_commit(repo, id, "reading the stash commit");
}

// A stash's parent `n`: 0 the commit it was made on, 1 its index.
git_commit* parent_of(git_commit* commit, unsigned n, const char* what) {
  git_commit* parent = nullptr;
  check(git_commit_parent(&parent, commit, n), what);
  return parent;
}

git_tree* tree_of(git_commit* commit, const char* what) {
  git_tree* tree = nullptr;
  check(git_commit_tree(&tree, commit), what);
  return tree;
}

git_tree* lookup_tree(git_repository* repo, const git_oid& id) {
  git_tree* tree = nullptr;
  check(git_tree_lookup(&tree, repo, &id), "reading a tree");
  return tree;
}

// The repository's index read from its file; `force`: even when the file looks unchanged.
git_index* index_of(git_repository* repo, bool force) {
  git_index* index = nullptr;
  check(git_repository_index(&index, repo), "reading the index");
  Owned<git_index> owned(index);
  check(git_index_read(index, force), "reading the index");
  return owned.release();
}

bool file_mode_tracked(git_repository* repo) {
  git_config* config = nullptr;
  int tracked = 1;
  if (git_repository_config_snapshot(&config, repo) == 0) {
    Owned<git_config> owned(config);
    if (git_config_get_bool(&tracked, config, "core.filemode") != 0) tracked = 1;
  }
  git_error_clear();
  return tracked != 0;
}

// The entry the working tree's file at `path` makes, or nothing when there is no file there.
std::optional<git_index_entry> workdir_entry(git_repository* repo, const std::string& path, bool file_mode,
                                             const git_index_entry* before) {
  struct stat facts {};
  const fs::path file = fs::path(git_repository_workdir(repo)) / path;
  if (::lstat(file.c_str(), &facts) != 0 || S_ISDIR(facts.st_mode)) return std::nullopt;
  git_index_entry entry{};
  check(git_blob_create_from_workdir(&entry.id, repo, path.c_str()), "saving an edited file");
  if (S_ISLNK(facts.st_mode)) {
    entry.mode = GIT_FILEMODE_LINK;
  } else if (!file_mode && before && (before->mode == GIT_FILEMODE_BLOB || before->mode == GIT_FILEMODE_BLOB_EXECUTABLE)) {
    entry.mode = before->mode;
  } else {
    entry.mode = file_mode && (facts.st_mode & S_IXUSR) ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
  }
  entry.path = path.c_str();
  return entry;
}

struct StashSearch {
  std::optional<git_oid> wanted;
  std::string message;  // when no commit is wanted: the stash's own message
  std::optional<size_t> index;
  git_oid found;
};

// The newest stash (they come newest first) with the wanted commit or message.
int find_stash(size_t index, const char* message, const git_oid* id, void* payload) {
  auto* search = static_cast<StashSearch*>(payload);
  const std::string_view text = message ? message : "";
  const bool match = search->wanted ? git_oid_equal(id, &*search->wanted)
                                    : text == search->message || text.ends_with(": " + search->message);
  if (!match) return 0;
  search->index = index;
  search->found = *id;
  return 1;
}

std::optional<size_t> stash_position(git_repository* repo, const git_oid& stash) {
  StashSearch search{stash, "", std::nullopt, {}};
  git_stash_foreach(repo, find_stash, &search);
  git_error_clear();
  return search.index;
}

// Every path a stash changed against the commit it was made on, in its files or its index.
std::vector<std::string> changed_by(git_repository* repo, const git_oid& stash) {
  Owned<git_commit> commit(lookup_commit(repo, stash, "reading the stash"));
  Owned<git_commit> base(parent_of(commit.get(), 0, "reading the stash's base"));
  Owned<git_commit> index(parent_of(commit.get(), 1, "reading the stash's index"));
  Owned<git_tree> base_tree(tree_of(base.get(), "reading the stash's base"));
  Owned<git_tree> work_tree(tree_of(commit.get(), "reading the stash"));
  Owned<git_tree> index_tree(tree_of(index.get(), "reading the stash's index"));
  std::set<std::string> paths;
  for (git_tree* changed : {work_tree.get(), index_tree.get()}) {
    git_diff* diff = nullptr;
    check(git_diff_tree_to_tree(&diff, repo, base_tree.get(), changed, nullptr), "comparing the stash");
    Owned<git_diff> owned_diff(diff);
    for (size_t i = 0, n = git_diff_num_deltas(diff); i < n; ++i) {
      const git_diff_delta* delta = git_diff_get_delta(diff, i);
      paths.insert(delta->old_file.path);
      paths.insert(delta->new_file.path);
    }
  }
  return {paths.begin(), paths.end()};
}

git_oid empty_blob() {
  git_oid id;
  git_odb_hash(&id, "", 0, GIT_OBJECT_BLOB);
  return id;
}

// The index entries of `paths` as `tree` has them (removed where it has none); those in
// `intent_to_add` as intent-to-add entries, as `git add -N` leaves them.
// Whether any entry changed.
bool index_as(git_index* index, git_tree* tree, const std::vector<std::string>& paths,
              const std::set<std::string>& intent_to_add = {}) {
  bool changed = false;
  for (const std::string& path : paths) {
    git_tree_entry* found = nullptr;
    const git_index_entry* now = git_index_get_bypath(index, path.c_str(), 0);
    if (intent_to_add.contains(path)) {
      git_index_entry wanted{};
      wanted.mode = GIT_FILEMODE_BLOB;
      if (git_tree_entry_bypath(&found, tree, path.c_str()) == 0) {
        wanted.mode = git_tree_entry_filemode(found);
        git_tree_entry_free(found);
      }
      git_error_clear();
      wanted.id = empty_blob();
      wanted.flags_extended = GIT_INDEX_ENTRY_INTENT_TO_ADD;
      wanted.path = path.c_str();
      if (now && now->mode == wanted.mode && git_oid_equal(&now->id, &wanted.id) &&
          (now->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD)) {
        continue;
      }
      check(git_index_add(index, &wanted), "setting the index");
      changed = true;
      continue;
    }
    if (git_tree_entry_bypath(&found, tree, path.c_str()) != 0) {
      git_error_clear();
      if (now) {
        check(git_index_remove(index, path.c_str(), 0), "setting the index");
        changed = true;
      }
      continue;
    }
    Owned<git_tree_entry> entry(found);
    const git_filemode_t mode = git_tree_entry_filemode(found);
    if (mode == GIT_FILEMODE_TREE || mode == GIT_FILEMODE_COMMIT) continue;
    if (now && now->mode == static_cast<uint32_t>(mode) && git_oid_equal(&now->id, git_tree_entry_id(found)) &&
        (now->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) == 0) {
      continue;
    }
    git_index_entry wanted{};
    wanted.mode = mode;
    wanted.id = *git_tree_entry_id(found);
    wanted.path = path.c_str();
    check(git_index_add(index, &wanted), "setting the index");
    changed = true;
  }
  return changed;
}

// Where a put-back writes a file before renaming it into its place.
fs::path beside(const fs::path& file) { return file.parent_path() / ("." + file.filename().string() + ".quorvel-new"); }

WriteFailure system_failure(std::string what, const fs::path& file) {
  return WriteFailure{errno, what + " " + file.string() + ": " + std::strerror(errno)};
}

// The folders above `file` made, up to the working tree.
void make_folders(const fs::path& workdir, const fs::path& file) {
  std::vector<fs::path> missing;
  for (fs::path folder = file.parent_path(); folder != workdir && folder.string().size() > workdir.string().size();
       folder = folder.parent_path()) {
    struct stat facts {};
    if (::lstat(folder.c_str(), &facts) == 0) break;
    missing.push_back(folder);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) throw system_failure("making", *it);
  }
}

// `path` in the working tree as `tree` has it: its content written beside its place and renamed
// in, so the file there stays whole until the new one is complete; removed where `tree` has none.
void place_as(git_repository* repo, git_tree* tree, const std::string& path) {
  const fs::path workdir = fs::path(git_repository_workdir(repo)).parent_path();
  const fs::path file = workdir / path;
  git_tree_entry* found = nullptr;
  if (git_tree_entry_bypath(&found, tree, path.c_str()) != 0) {
    git_error_clear();
    struct stat facts {};
    if (::lstat(file.c_str(), &facts) != 0 || S_ISDIR(facts.st_mode)) return;
    if (::unlink(file.c_str()) != 0) throw system_failure("removing", file);
    // The folders it leaves empty go with it, as a checkout removes them.
    for (fs::path folder = file.parent_path(); folder.string().size() > workdir.string().size();
         folder = folder.parent_path()) {
      if (::rmdir(folder.c_str()) != 0) break;
    }
    return;
  }
  Owned<git_tree_entry> entry(found);
  const git_filemode_t mode = git_tree_entry_filemode(found);
  if (mode == GIT_FILEMODE_TREE || mode == GIT_FILEMODE_COMMIT) return;
  git_blob* blob = nullptr;
  check(git_blob_lookup(&blob, repo, git_tree_entry_id(found)), "reading a saved file");
  std::unique_ptr<git_blob, decltype(&git_blob_free)> owned_blob(blob, git_blob_free);
  make_folders(workdir, file);
  const fs::path fresh = beside(file);
  ::unlink(fresh.c_str());
  struct stat facts {};
  const bool present = ::lstat(file.c_str(), &facts) == 0;
  if (mode == GIT_FILEMODE_LINK) {
    const std::string target(static_cast<const char*>(git_blob_rawcontent(blob)), git_blob_rawsize(blob));
    std::error_code ec;
    if (present && S_ISLNK(facts.st_mode) && fs::read_symlink(file, ec).string() == target && !ec) return;
    if (::symlink(target.c_str(), fresh.c_str()) != 0) throw system_failure("linking", fresh);
  } else {
    // Through the repository's filters, as a checkout writes it.
    git_buf content = GIT_BUF_INIT;
    git_blob_filter_options options = GIT_BLOB_FILTER_OPTIONS_INIT;
    options.flags = 0;
    check(git_blob_filter(&content, blob, path.c_str(), &options), "reading a saved file");
    std::unique_ptr<git_buf, decltype(&git_buf_dispose)> owned_content(&content, git_buf_dispose);
    // A file that holds it already stays: nothing is written, no space is needed.
    const bool executable = mode == GIT_FILEMODE_BLOB_EXECUTABLE;
    if (present && S_ISREG(facts.st_mode) && static_cast<std::size_t>(facts.st_size) == content.size &&
        ((facts.st_mode & S_IXUSR) != 0) == executable) {
      const auto bytes = read_file_bytes(file);
      if (bytes && std::string_view(*bytes) == std::string_view(content.ptr, content.size)) return;
    }
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0777 : 0666);
    if (fd < 0) throw system_failure("writing", fresh);
    std::size_t done = 0;
    while (done < content.size) {
      const ssize_t n = ::write(fd, content.ptr + done, content.size - done);
      if (n <= 0) {
        const WriteFailure failure = system_failure("writing", fresh);
        ::close(fd);
        ::unlink(fresh.c_str());
        throw failure;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
      const WriteFailure failure = system_failure("writing", fresh);
      ::unlink(fresh.c_str());
      throw failure;
    }
  }
  if (::rename(fresh.c_str(), file.c_str()) != 0) {
    const WriteFailure failure = system_failure("renaming into", file);
    ::unlink(fresh.c_str());
    throw failure;
  }
}

Owned<git_tree> head_tree(git_repository* repo) {
  git_object* head = nullptr;
  check(git_revparse_single(&head, repo, "HEAD^{tree}"), "reading HEAD");
  return Owned<git_tree>(reinterpret_cast<git_tree*>(head));
}

}  // namespace

bool WriteFailure::disk_full() const {
  return error == ENOSPC || error == EDQUOT || text.find(std::strerror(ENOSPC)) != std::string::npos ||
         text.find(std::strerror(EDQUOT)) != std::string::npos;
}

bool WriteFailure::disk_full(git_repository* repo) const {
  if (disk_full()) return true;
  const fs::path probe = fs::path(git_repository_path(repo)) / "quorvel-space-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int refused = fd < 0 ? errno : 0;
  const std::string block(64 * 1024, '\0');
  for (int i = 0; fd >= 0 && !refused && i < 16; ++i) {
    if (::write(fd, block.data(), block.size()) < 0) refused = errno;
  }
  if (fd >= 0 && !refused && ::fsync(fd) != 0) refused = errno;
  if (fd >= 0) ::close(fd);
  ::unlink(probe.c_str());
  return refused == ENOSPC || refused == EDQUOT;
}

WriteFailure git_failure(const char* what) {
  const int error = errno;
  return WriteFailure{error, std::string(what) + ": " + git_error_text()};
}

std::optional<git_oid> save_stash(git_repository* repo, const std::vector<std::string>& paths,
                                  const std::string& message, WriteFailure& failure) {
  try {
    git_object* head_object = nullptr;
    check(git_revparse_single(&head_object, repo, "HEAD^{commit}"), "reading HEAD");
    Owned<git_commit> base(reinterpret_cast<git_commit*>(head_object));
    git_signature* author = nullptr;
    check(git_signature_now(&author, "Quorvel", "quorvel@localhost"), "signing the stash");
    Owned<git_signature> owned_author(author);
    Owned<git_index> index(index_of(repo, /*force=*/false));

    // As git words them: "index on <branch>: <short id> <summary>" and "On <branch>: <message>".
    const std::string branch = branch_label(repo);
    char short_id[8] = {};
    git_oid_tostr(short_id, sizeof short_id, git_commit_id(base.get()));
    const char* summary = git_commit_summary(base.get());
    const std::string index_message =
        "index on " + branch + ": " + short_id + " " + (summary ? summary : "") + "\n";
    const std::string stash_message = "On " + branch + ": " + message;

    git_oid index_tree_id;
    check(git_index_write_tree(&index_tree_id, index.get()), "saving the index");
    Owned<git_tree> index_tree(lookup_tree(repo, index_tree_id));
    Owned<git_commit> index_commit(make_commit(repo, author, index_message, index_tree.get(), {base.get()}));

    // The files: the index with each named path as the working tree holds it.
    git_index* files = nullptr;
    check(git_index_new(&files), "saving the edits");
    Owned<git_index> owned_files(files);
    check(git_index_read_tree(files, index_tree.get()), "saving the edits");
    const bool file_mode = file_mode_tracked(repo);
    for (const std::string& path : paths) {
      const git_index_entry* before = git_index_get_bypath(files, path.c_str(), 0);
      if (const auto entry = workdir_entry(repo, path, file_mode, before)) {
        check(git_index_add(files, &*entry), "saving an edited file");
      } else if (before) {
        check(git_index_remove(files, path.c_str(), 0), "saving a removed file");
      }
    }
    git_oid files_tree_id;
    check(git_index_write_tree_to(&files_tree_id, files, repo), "saving the edits");
    Owned<git_tree> files_tree(lookup_tree(repo, files_tree_id));
    Owned<git_commit> stash(
        make_commit(repo, author, stash_message + "\n", files_tree.get(), {base.get(), index_commit.get()}));
    const git_oid stash_id = *git_commit_id(stash.get());

    git_reference* ref = nullptr;
    const int listed = git_reference_ensure_log(repo, kStashRef) < 0
                           ? -1
                           : git_reference_create(&ref, repo, kStashRef, &stash_id, 1, stash_message.c_str());
    git_reference_free(ref);
    if (listed < 0) {
      failure = git_failure("recording the stash");
      // A log line written before the reference failed would list a stash of edits that are
      // still in their files.
      if (const auto position = stash_position(repo, stash_id)) git_stash_drop(repo, *position);
      return std::nullopt;
    }
    return stash_id;
  } catch (const WriteFailure& failed) {
    failure = failed;
    return std::nullopt;
  }
}

bool reset_to_head(git_repository* repo, const std::vector<std::string>& paths, WriteFailure& failure) {
  try {
    // Each file as HEAD has it, written beside its place and renamed in; a file HEAD lacks (a
    // staged new file, an intent-to-add one) removed, as `git stash` does: the stash holds it.
    Owned<git_tree> tree(head_tree(repo));
    for (const std::string& path : paths) place_as(repo, tree.get(), path);
    Owned<git_index> index(index_of(repo, /*force=*/true));
    if (index_as(index.get(), tree.get(), paths)) check(git_index_write(index.get()), "writing the index");
    return true;
  } catch (const WriteFailure& failed) {
    failure = failed;
    return false;
  }
}

bool index_entries_as(git_repository* repo, git_tree* tree, const std::vector<std::string>& paths,
                      WriteFailure& failure) {
  try {
    Owned<git_index> index(index_of(repo, /*force=*/true));
    if (index_as(index.get(), tree, paths)) check(git_index_write(index.get()), "writing the index");
    return true;
  } catch (const WriteFailure& failed) {
    failure = failed;
    return false;
  }
}

std::vector<std::string> intent_to_add_paths(git_repository* repo) {
  std::vector<std::string> paths;
  git_index* index = nullptr;
  if (git_repository_index(&index, repo) != 0) return paths;
  Owned<git_index> owned(index);
  git_index_read(index, false);
  for (size_t i = 0, n = git_index_entrycount(index); i < n; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index, i);
    if (entry->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) paths.push_back(entry->path);
  }
  git_error_clear();
  return paths;
}

std::vector<std::string> stash_paths(git_repository* repo, const git_oid& stash) {
  try {
    return changed_by(repo, stash);
  } catch (const WriteFailure& failure) {
    std::fprintf(stderr, "engine switch: %s\n", failure.text.c_str());
    return {};
  }
}

std::optional<git_oid> stash_named(git_repository* repo, const std::string& message) {
  if (message.empty()) return std::nullopt;
  StashSearch search{std::nullopt, message, std::nullopt, {}};
  git_stash_foreach(repo, find_stash, &search);
  git_error_clear();
  if (!search.index) return std::nullopt;
  return search.found;
}

bool stash_listed(git_repository* repo, const git_oid& stash) { return stash_position(repo, stash).has_value(); }

bool edits_in_place(git_repository* repo, const git_oid& stash, const std::set<std::string>& intent_to_add) {
  try {
    Owned<git_commit> commit(lookup_commit(repo, stash, "reading the stash"));
    Owned<git_commit> index_commit(parent_of(commit.get(), 1, "reading the stash's index"));
    Owned<git_tree> files(tree_of(commit.get(), "reading the stash"));
    Owned<git_tree> staged(tree_of(index_commit.get(), "reading the stash's index"));
    // What is on disk: a checkout that failed may have changed the copy in memory.
    Owned<git_index> index(index_of(repo, /*force=*/true));
    const fs::path workdir = git_repository_workdir(repo);
    for (const std::string& path : changed_by(repo, stash)) {
      git_tree_entry* found = nullptr;
      Owned<git_tree_entry> in_files(git_tree_entry_bypath(&found, files.get(), path.c_str()) == 0 ? found : nullptr);
      found = nullptr;
      Owned<git_tree_entry> in_index(git_tree_entry_bypath(&found, staged.get(), path.c_str()) == 0 ? found : nullptr);
      git_error_clear();
      const git_index_entry* now = git_index_get_bypath(index.get(), path.c_str(), 0);
      if (intent_to_add.contains(path)) {
        if (!now || (now->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) == 0) return false;
      } else {
        if (!in_index != !now) return false;
        if (now && (now->mode != static_cast<uint32_t>(git_tree_entry_filemode(in_index.get())) ||
                    !git_oid_equal(&now->id, git_tree_entry_id(in_index.get())))) {
          return false;
        }
      }
      struct stat facts {};
      const fs::path file = workdir / path;
      const bool exists = ::lstat(file.c_str(), &facts) == 0 && !S_ISDIR(facts.st_mode);
      if (!in_files != !exists) return false;
      if (!exists) continue;
      // Hashed as the stash saved it, without writing an object.
      git_oid id;
      if (S_ISLNK(facts.st_mode)) {
        std::error_code ec;
        const std::string target = fs::read_symlink(file, ec).string();
        if (ec || git_odb_hash(&id, target.data(), target.size(), GIT_OBJECT_BLOB) != 0) return false;
      } else if (git_repository_hashfile(&id, repo, path.c_str(), GIT_OBJECT_BLOB, nullptr) != 0) {
        return false;
      }
      if (!git_oid_equal(&id, git_tree_entry_id(in_files.get()))) return false;
    }
    return true;
  } catch (const WriteFailure& failure) {
    std::fprintf(stderr, "engine switch: %s\n", failure.text.c_str());
    return false;
  }
}

bool drop_stash(git_repository* repo, const git_oid& stash) {
  const auto position = stash_position(repo, stash);
  return position && git_stash_drop(repo, *position) == 0;
}

bool put_back_stash(git_repository* repo, const git_oid& stash, const std::set<std::string>& intent_to_add,
                    WriteFailure& failure) {
  std::vector<std::string> paths;
  std::size_t attempted = 0;
  try {
    paths = changed_by(repo, stash);
    Owned<git_commit> commit(lookup_commit(repo, stash, "reading the stash"));
    Owned<git_commit> index_commit(parent_of(commit.get(), 1, "reading the stash's index"));
    Owned<git_tree> files(tree_of(commit.get(), "reading the stash"));
    Owned<git_tree> staged(tree_of(index_commit.get(), "reading the stash's index"));
    for (const std::string& path : paths) {
      ++attempted;
      place_as(repo, files.get(), path);
    }
    Owned<git_index> index(index_of(repo, /*force=*/true));
    if (index_as(index.get(), staged.get(), paths, intent_to_add)) check(git_index_write(index.get()), "writing the index");
    if (!edits_in_place(repo, stash, intent_to_add)) throw WriteFailure{0, "the files put back differ from the stash"};
  } catch (const WriteFailure& failed) {
    failure = failed;
    // Back to HEAD's content where anything was written, so that the stash applies cleanly.
    try {
      Owned<git_tree> head(head_tree(repo));
      for (std::size_t i = 0; i < attempted; ++i) place_as(repo, head.get(), paths[i]);
      Owned<git_index> index(index_of(repo, /*force=*/true));
      if (index_as(index.get(), head.get(), paths)) check(git_index_write(index.get()), "writing the index");
    } catch (const WriteFailure& also) {
      std::fprintf(stderr, "engine switch: returning the put back files to HEAD failed: %s\n", also.text.c_str());
    }
    remove_put_back_leftovers(repo, paths);
    return false;
  }
  // Every path holds the stash's content: a stash entry still listed is a copy.
  if (stash_listed(repo, stash) && !drop_stash(repo, stash)) {
    std::fprintf(stderr, "engine switch: dropping the stash put back failed: %s\n", git_error_text().c_str());
  }
  return true;
}

void remove_put_back_leftovers(git_repository* repo, const std::vector<std::string>& paths) {
  const fs::path workdir = fs::path(git_repository_workdir(repo)).parent_path();
  for (const std::string& path : paths) ::unlink(beside(workdir / path).c_str());
}

}  // namespace quorvel::backend::maintenance
