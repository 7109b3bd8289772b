#include "shell/update_modes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/file_text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "shell/desktop_log.h"
#include "shell/digest.h"
#include "shell/folders.h"
#include "shell/self_update.h"
#include "shell/state.h"

namespace quorvel::shell {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kWaitOldProcess = 10s;
constexpr auto kCopyLimit = 6s;
constexpr int kRelaunchAttempts = 30;
constexpr auto kWaitHelper = 5s;

bool same_path(const fs::path& a, const fs::path& b) { return normalize_path_text(a.string()) == normalize_path_text(b.string()); }

// Waits until the process is gone or the limit passes; id 0 is not waited for.
void wait_for_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
  if (pid == 0 || pid > 0x7FFFFFFF) return;
  platform::wait_process_exit(static_cast<platform::ProcessId>(pid), limit);
}

// Starts a program detached from us, with nothing inherited but the environment.
bool start_detached(std::vector<std::string> argv) {
  platform::SpawnOptions options;
  options.argv = std::move(argv);
  options.out = platform::Output::Null;
  options.err = platform::Output::Null;
  platform::Child child;
  return !platform::spawn(options, child);
}

void relaunch(const fs::path& target, bool no_relaunch) {
  if (!no_relaunch) start_detached({target.string()});
}

// One attempt to copy `from` to `to` whole, flushed to disk, with the run bit.
bool copy_once(const fs::path& from, const fs::path& to, std::uint64_t expected) {
  std::uint64_t written = 0;
  if (platform::durable_copy(from, to, 0755, written)) return false;
  return written > 0 && (expected == 0 || written == expected);
}

void refuse(const char* mode, const char* what) { std::fprintf(stderr, "%s: refused: %s\n", mode, what); }

// Why the helper is not the program the pending record describes; nothing when it is.
std::optional<std::string> record_mismatch(const Result<PendingRecord>& recorded, const FileCheck& source) {
  if (!recorded) return "no readable record";
  if (recorded->size != source.size) {
    return "size " + std::to_string(recorded->size) + " recorded, " + std::to_string(source.size) + " found";
  }
  if (recorded->sha256 != source.sha256) return "SHA-256 differs";
  if (!is_program_head(source.head)) return "not a program";
  return std::nullopt;
}

}  // namespace

bool is_own_update_dir(const fs::path& program, const fs::path& dir, const platform::EnvLookup& env) {
  const auto candidates = candidate_desktop_data_dirs(program, env ? env : platform::process_env());
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const fs::path& data) { return same_path(data / "updates", dir); });
}

int run_apply_mode(const std::vector<std::string>& args, const platform::EnvLookup& env) {
  if (args.size() < 3) return 0;
  const std::uint32_t old_pid = parse_process_id(args[0]);
  const fs::path target{args[1]};
  const fs::path update_dir{args[2]};
  const bool no_relaunch = std::find(args.begin() + 3, args.end(), "--no-relaunch") != args.end();
  const fs::path self = platform::current_executable();
  if (self.empty()) return 0;

  // Only the paths the shell itself passes: this helper sits beside the target under the
  // helper name, and the folder is the target's own update folder.
  if (!target.is_absolute() || !same_path(self, with_suffix(target, kHelperSuffix))) {
    refuse("--apply-self-update", "the target is not the program this helper was staged for");
    return 2;
  }
  if (!is_own_update_dir(target, update_dir, env)) {
    refuse("--apply-self-update", "not the program's update folder");
    return 2;
  }

  const fs::path backup = with_suffix(target, kBackupSuffix);
  const fs::path stage = with_suffix(target, kStageSuffix);

  wait_for_exit(old_pid, kWaitOldProcess);
  std::this_thread::sleep_for(80ms);

  const auto source = check_file(self);
  if (!source) {
    relaunch(target, no_relaunch);
    return 0;
  }
  // The helper must still be exactly the program the backend verified and recorded.
  const auto recorded = read_pending_record(update_dir);
  if (const auto mismatch = record_mismatch(recorded, *source)) {
    refuse("--apply-self-update", "the helper does not match the pending update record");
    // The update folder is the desktop data folder's "updates" (checked above), so the
    // desktop log sits beside it; this mode has no window, so the log is where the user can look.
    append_desktop_log(update_dir.parent_path(),
                       "Self-update not applied: the helper does not match the pending update record (" + *mismatch +
                           ")" + (no_relaunch ? "" : "; starting the installed program again"));
    relaunch(target, no_relaunch);
    return 0;
  }

  const auto copy_deadline = std::chrono::steady_clock::now() + kCopyLimit;
  bool copied = false;
  for (;;) {
    std::error_code ec;
    fs::remove(stage, ec);
    if (copy_once(self, stage, source->size)) {
      copied = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= copy_deadline) break;
    std::this_thread::sleep_for(120ms);
  }
  if (!copied) {
    delete_with_retry(stage, 5, 80ms);
    relaunch(target, no_relaunch);
    return 0;
  }
  const auto staged = check_file(stage);
  if (!staged || staged->sha256 != source->sha256 || staged->size != source->size) {
    delete_with_retry(stage, 5, 80ms);
    relaunch(target, no_relaunch);
    return 0;
  }

  if (is_file(target) && move_with_retry(target, backup)) {
    delete_with_retry(stage, 5, 80ms);
    relaunch(target, no_relaunch);
    return 0;
  }
  if (move_with_retry(stage, target)) {
    delete_with_retry(stage, 5, 80ms);
    delete_with_retry(target, 5, 80ms);
    if (is_file(backup)) move_with_retry(backup, target);
    relaunch(target, no_relaunch);
    return 0;
  }

  if (no_relaunch) {
    delete_with_retry(backup, 10, 60ms);
    std::error_code ec;
    fs::remove(update_dir / kPendingRecord, ec);
    return 0;
  }
  for (int attempt = 0; attempt < kRelaunchAttempts && is_file(target); ++attempt) {
    if (start_detached({target.string(), "--cleanup-update-temp", std::to_string(platform::current_process_id()), self.string(),
                        backup.string(), update_dir.string()}))
      return 0;
    std::this_thread::sleep_for(250ms);
  }
  if (is_file(backup)) {
    delete_with_retry(target, 5, 80ms);
    if (!move_with_retry(backup, target)) start_detached({target.string()});
  }
  return 0;
}

void run_update_cleanup(const std::vector<std::string>& args, const platform::EnvLookup& env) {
  if (args.size() < 4) return;
  const std::uint32_t helper_pid = parse_process_id(args[0]);
  const fs::path helper{args[1]};
  const fs::path backup{args[2]};
  const fs::path update_dir{args[3]};
  const fs::path self = platform::current_executable();
  if (self.empty()) return;
  // Only the files an update of this very program leaves behind.
  if (!same_path(helper, with_suffix(self, kHelperSuffix)) || !same_path(backup, with_suffix(self, kBackupSuffix)) ||
      !is_own_update_dir(self, update_dir, env)) {
    refuse("--cleanup-update-temp", "not this program's update files");
    return;
  }
  wait_for_exit(helper_pid, kWaitHelper);
  delete_with_retry(helper, 25, 120ms);
  delete_with_retry(backup, 25, 120ms);
  std::error_code ec;
  fs::remove(update_dir / kPendingRecord, ec);
  std::vector<fs::path> staged;
  for (fs::directory_iterator it(update_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kStagedPrefix)) staged.push_back(it->path());
  }
  for (const fs::path& p : staged) delete_with_retry(p, 5, 100ms);
}

}  // namespace quorvel::shell
