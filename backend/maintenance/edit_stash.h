// The user's edits in the engine folder set aside as a git stash and put back. Only the paths
// named are saved, reset and written back: a stash of the whole tree would recreate the tracked
// placeholders inside folders the user linked elsewhere (models/ on another disk), writing
// through the links.
#pragma once

#include <git2.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::backend::maintenance {

// How saving the edits ended.
struct SavedEdits {
  // The stash, when it was recorded (always when nothing failed): from then on the paths were
  // being reset to HEAD's version.
  std::optional<git_oid> stash;
  bool failed = false;
  std::string error;  // libgit2's text of the failure, for the log
};

// Saves the tracked `paths` as the index and the working tree hold them as a stash named
// `message` (author "Quorvel"), as `git stash` lists and pops it, then resets those paths, and
// only those, to HEAD's version in the index and the tree. A failure before the reset leaves
// the files and the index as they were and no stash entry of this save behind.
SavedEdits save_edits(git_repository* repo, const std::vector<std::string>& paths, const std::string& message);

// The newest stash whose message is `message` (git keeps it as "On <branch>: <message>").
std::optional<git_oid> stash_named(git_repository* repo, const std::string& message);

// Whether the stash list still holds `stash`.
bool stash_listed(git_repository* repo, const git_oid& stash);

// Whether the tree and the index hold exactly what `stash` saved: its reset failed before it
// changed anything there.
bool edits_in_place(git_repository* repo, const git_oid& stash);

// Drops `stash` from the stash list; false when it is not listed or the list cannot be written.
bool drop_stash(git_repository* repo, const git_oid& stash);

// Puts a stash back into the working tree (with what was staged) and drops it; false when it
// stays in the stash list. Only the paths the stash changed are written. `over_cut_reset`: the
// stash's own reset of the files was cut short (or something was written over them since), so
// the index is taken as HEAD has it and the stash is written over those paths.
bool restore_stash(git_repository* repo, const git_oid& stash, bool over_cut_reset = false);

}  // namespace quorvel::backend::maintenance
