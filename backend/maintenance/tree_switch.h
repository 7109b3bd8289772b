// The work-tree steps of an engine version switch as one transaction: save the user's edits as
// a stash, reset the edited paths, check out the paths the target changes, move HEAD; and, once
// HEAD has moved, put back the edits an earlier switch set aside on the version arrived at. The
// switch record in the configuration folder is the journal: written before each step, naming the
// step and what it writes. After a kill or a failed write one repair brings the folder to the
// version before with the edits in their files, or to the target with the edits in their files
// or in the one stash the message and the history name; never a mix.
#pragma once

#include <git2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::backend::maintenance {

// The switch under way, the journal of its steps: written once the engine is stopped for it,
// before each step of the work tree, and removed once the tree is whole and the dependencies are in.
inline constexpr const char* kComfyPendingFile = "comfy-update-pending.json";

// A failure of the switch with its Chinese text.
struct SwitchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The steps of the journal, in order.
namespace switch_step {
inline constexpr const char* kPrepared = "prepared";          // nothing in the tree written yet
inline constexpr const char* kSaving = "saving";              // the stash of the edits is being made
inline constexpr const char* kResetting = "resetting";        // the edited paths go to HEAD's version
inline constexpr const char* kCheckingOut = "checking_out";   // the target's changed paths are written
inline constexpr const char* kSwitched = "switched";          // HEAD is at the target
inline constexpr const char* kPuttingBack = "putting_back";   // the target's earlier edits are put back
inline constexpr const char* kPutBack = "put_back";           // done with them; the dependencies follow
}  // namespace switch_step

struct SwitchRecord {
  std::string folder, mode, target, target_commit, before_commit, from_version, backup_ref, stash_message,
      requirements_hash, stamp, created_at;
  std::string step;          // the step under way (switch_step), empty before the target is known
  std::string stash_commit;  // the stash of the edits, once it is made
  bool edits = false;        // tracked files were modified: the stash must exist before anything is reset
  std::vector<std::string> edited_files;   // what the messages name
  std::vector<std::string> touched_files;  // what the stash saves and the reset writes (deletions too)
  std::vector<std::string> intent_to_add;  // of those, the intent-to-add index entries
  // The put-back under way: the stash written back into the tree, its name, and the version's
  // label and files for the message.
  std::string put_back_commit, put_back_stash, put_back_label;
  std::vector<std::string> put_back_files, put_back_intent_to_add;
  std::string put_back_note;  // what became of those edits, once known
  bool engine_was_running = false;  // the switch stopped the engine: it is started again afterwards

  nlohmann::json to_json() const;
  // How the version before is named: its version, else its short commit.
  std::string before_label() const;
};

// The record in the configuration folder; nothing when there is none. An unreadable one counts
// as present with empty fields, so that it is reported instead of ignored.
std::optional<SwitchRecord> read_record(const std::filesystem::path& config_dir);
void write_record(const std::filesystem::path& config_dir, const SwitchRecord& record);
void clear_record(const std::filesystem::path& config_dir);

// A full commit id in hex; nothing for anything else.
std::optional<git_oid> oid_from_hex(const std::string& hex);

// A repository path as the user may read it in a message.
std::string shown_path(std::string_view path);
// "（a、b）", or the first three and the count of more; empty without names.
std::string files_text(const std::vector<std::string>& files);

// The work-tree part of one switch from HEAD to a target commit.
class TreeSwitch {
 public:
  // Looks before anything is written: a link the switch would write through, a file of the user's
  // in the way of the target, untracked content at a tracked path cancel it (SwitchFailure).
  TreeSwitch(git_repository* repo, const git_oid& before, const git_oid& target);
  ~TreeSwitch();
  TreeSwitch(const TreeSwitch&) = delete;
  TreeSwitch& operator=(const TreeSwitch&) = delete;

  // The user's edits as the messages name them, the paths their stash takes, the intent-to-add ones.
  const std::vector<std::string>& edited() const;
  const std::vector<std::string>& touched() const;
  const std::vector<std::string>& intent_to_add() const;

  // Saves the edits (when there are any), resets them, checks out the target and moves HEAD, each
  // step journaled in `record` first. On a failure the tree is returned to the version before
  // with the edits in their files and the record removed, and SwitchFailure says why; when even
  // that fails, the record stays for the repair and `left_for_repair` is set. `at_checkout`: a
  // test's stop right before the checkout (true ends the switch there, as a kill would); then
  // nothing is returned. The stash of the edits, when one was made.
  std::optional<std::optional<git_oid>> run(const std::filesystem::path& config_dir, SwitchRecord& record,
                                            const std::function<bool()>& at_checkout, bool& left_for_repair);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

// After HEAD moved: the edits an earlier switch set aside on the version arrived at (the history
// names their stash) put back into their files, journaled in `record`, and the snapshot forgets
// the stash once every path holds its content. What became of them, for the done message.
std::optional<std::string> put_back_edits(git_repository* repo, const std::filesystem::path& config_dir,
                                          SwitchRecord& record);

// What the repair of an interrupted switch found and did to the tree.
enum class RepairedTo { nothing, before, target, moved };

// Brings the tree of an interrupted switch to one whole state: the version before with the edits
// in their files (undoing what the journal says was begun), or, when HEAD had moved, the target
// with the put-back finished or undone. The record is removed when the tree is back at the
// version before; when it is at the target it stays for the steps after (the snapshot, the
// dependencies). Throws SwitchFailure when the tree cannot be made whole (the record stays).
RepairedTo repair_tree(const std::filesystem::path& config_dir, SwitchRecord& record);

// Deletes a reference; nothing when it is empty or missing.
void delete_reference(git_repository* repo, const std::string& name);

}  // namespace quorvel::backend::maintenance
