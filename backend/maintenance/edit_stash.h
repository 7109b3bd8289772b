// The user's edits in the engine folder set aside as a git stash and put back. Only the paths
// named are saved, reset and written back: a stash of the whole tree would recreate the tracked
// placeholders inside folders the user linked elsewhere (models/ on another disk), writing
// through the links. Putting back never cuts a file: each is written beside its place and
// renamed in, and a put-back that fails returns what it wrote to HEAD's content, so the stash
// still applies cleanly with `git stash pop`.
#pragma once

#include <git2.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::backend::maintenance {

// A write of the switch that failed: the system's error number (0 when unknown) and libgit2's
// or our text, for the log.
struct WriteFailure {
  int error = 0;
  std::string text;
  // ENOSPC or EDQUOT, by the number or by the text libgit2 words it with.
  bool disk_full() const;
  // That, or, for a failure that carries neither (libgit2 loses the system's error on some of
  // its paths), a write of a mebibyte into `repo`'s folder failing with ENOSPC or EDQUOT now.
  bool disk_full(git_repository* repo) const;
};

// The failure of the libgit2 call that just failed.
WriteFailure git_failure(const char* what);

// Saves the tracked `paths` as the index and the working tree hold them as a stash named
// `message` (author "Quorvel"), as `git stash` lists and pops it, without touching the files or
// the index. On a failure no stash entry of this save is left listed.
std::optional<git_oid> save_stash(git_repository* repo, const std::vector<std::string>& paths,
                                  const std::string& message, WriteFailure& failure);

// Returns the tracked `paths` to HEAD's version, files and index entries; nothing else is written.
bool reset_to_head(git_repository* repo, const std::vector<std::string>& paths, WriteFailure& failure);

// The index entries of `paths` as `tree` has them (removed where it has none), written.
bool index_entries_as(git_repository* repo, git_tree* tree, const std::vector<std::string>& paths,
                      WriteFailure& failure);

// The index entries that are intent-to-add (`git add -N`).
std::vector<std::string> intent_to_add_paths(git_repository* repo);

// The newest stash whose message is `message` (git keeps it as "On <branch>: <message>").
std::optional<git_oid> stash_named(git_repository* repo, const std::string& message);

// Whether the stash list still holds `stash`.
bool stash_listed(git_repository* repo, const git_oid& stash);

// Whether the tree and the index hold exactly what `stash` saved (`intent_to_add`: the paths
// its index held as intent-to-add).
bool edits_in_place(git_repository* repo, const git_oid& stash, const std::set<std::string>& intent_to_add = {});

// Drops `stash` from the stash list; false when it is not listed or the list cannot be written.
bool drop_stash(git_repository* repo, const git_oid& stash);

// Every path a stash changed against the commit it was made on; empty when it cannot be read.
std::vector<std::string> stash_paths(git_repository* repo, const git_oid& stash);

// Puts `stash` back into its paths, files then index entries (those in `intent_to_add` as
// intent-to-add), and drops it once every path holds its content. On a failure the paths go back
// to HEAD's content and index entries and the stash stays listed; false then, with the failure.
bool put_back_stash(git_repository* repo, const git_oid& stash, const std::set<std::string>& intent_to_add,
                    WriteFailure& failure);

// The leftovers of a put-back that was cut short (the new files beside their places) removed.
void remove_put_back_leftovers(git_repository* repo, const std::vector<std::string>& paths);

}  // namespace quorvel::backend::maintenance
