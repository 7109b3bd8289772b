// The program's self-update on the shell's side: the staged program and its
// record, the files beside the program, the clean-up of leftovers at start, and the
// helpers the apply command uses to hand over to the new program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/update_record.h"
#include "shell/result.h"
#include "shell/state.h"

namespace quorvel::shell {

// Suffixes added to the program's full file name for the files beside it.
inline constexpr std::string_view kHelperSuffix = ".update.exe";
inline constexpr std::string_view kStageSuffix = ".stage.tmp";
inline constexpr std::string_view kBackupSuffix = ".bak";
inline constexpr std::string_view kOldNewSuffix = ".new";

// Adds `suffix` to the program's full file name ("quorvel" + ".bak").
std::filesystem::path with_suffix(const std::filesystem::path& exe, std::string_view suffix);

// The staged program, copied beside the running one as the update helper.
struct StagedUpdate {
  std::filesystem::path helper;
  std::string version;
  std::uint64_t size = 0;
  std::string sha256;
};

// What the shell reads of the pending record: texts trimmed, the digest lower-cased, the
// size 0 when absent or not an unsigned integer.
struct PendingRecord {
  std::string version;
  std::string sha256;
  std::uint64_t size = 0;
  std::string exe_path;
};

// Reads update_dir/"pending-update.json". Errors: the record is missing or unreadable, or not JSON.
Result<PendingRecord> read_pending_record(const std::filesystem::path& update_dir);

// Reads the pending record, re-checks the staged program (inside the update folder,
// a program, size and SHA-256 as recorded) and copies it beside the program as the
// helper, keeping its run bit. Errors are Chinese messages for the updates page.
Result<StagedUpdate> stage_self_update(const SharedState& state);

// Starts the helper in the apply mode for this process and program.
std::error_code start_update_helper(const SharedState& state, const StagedUpdate& staged);

// At every start: keeps a pending update that is newer than the site, else removes the
// files of finished or abandoned updates.
void clean_update_leftovers(SharedState& state);

// True when `candidate` is a newer version than `installed` (three numbers each, an
// optional leading "v"); for other texts, when the two texts differ.
bool is_newer_version(std::string_view candidate, std::string_view installed);

// Deletes a file, trying up to `attempts` times; a missing file counts as deleted.
bool delete_with_retry(const std::filesystem::path& path, int attempts, std::chrono::milliseconds delay);

// Renames `from` over `to`, retrying for up to `limit`; the last error when it never succeeded.
std::error_code move_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::chrono::milliseconds limit = std::chrono::seconds(6));

}  // namespace quorvel::shell
