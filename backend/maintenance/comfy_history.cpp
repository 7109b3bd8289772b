#include "backend/maintenance/comfy_history.h"

#include <stdlib.h>
#include <unistd.h>

#include "backend/maintenance/comfy_repo.h"
#include "backend/maintenance/tree_switch.h"
#include "common/file_text.h"
#include "common/json_read.h"
#include "platform/file.h"

namespace quorvel::backend::maintenance {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::size_t kHistoryKept = 10;
// The snapshots list the files edited in the engine's tree, which may be thousands.
constexpr std::uintmax_t kHistoryCap = std::uintmax_t{64} << 20;

}  // namespace

ojson read_history(const fs::path& config_dir) {
  ojson kept = ojson::array();
  const auto text = read_small_file(config_dir / kComfyHistoryFile, kHistoryCap);
  if (!text) return kept;
  const ojson doc = read_ordered_json(*text);
  if (!doc.is_object() || !doc.contains("snapshots") || !doc["snapshots"].is_array()) return kept;
  for (const ojson& entry : doc["snapshots"]) {
    if (entry.is_object() && entry.contains("commit") && entry["commit"].is_string()) kept.push_back(entry);
  }
  return kept;
}

void write_history(const fs::path& config_dir, const ojson& snapshots) {
  fs::create_directories(config_dir);
  const std::string text = ojson{{"snapshots", snapshots}}.dump(2, ' ', false, json::error_handler_t::replace);
  std::string pattern = (config_dir / "comfy-history-XXXXXX.tmp").string();
  const int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create the history file");
  bool ok = true;
  std::size_t done = 0;
  int error = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (!ok) error = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(pattern.c_str(), (config_dir / kComfyHistoryFile).c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(pattern.c_str());
    throw std::system_error(error, std::generic_category(), "cannot write the history file");
  }
  platform::sync_folder(config_dir);
}

std::string target_label(const fs::path& config_dir, const std::string& target) {
  if (parse_stable_tag(target) || !is_commit_target(target)) return target;
  for (const ojson& entry : read_history(config_dir)) {
    const std::string commit = entry["commit"];
    if (std::string tag = text_member(entry, "tag"); commit.starts_with(target) && !tag.empty()) return tag;
  }
  return target.substr(0, 8);
}

void record_snapshot(const fs::path& config_dir, const SwitchRecord& record, const std::optional<git_oid>& stash) {
  const ojson history = read_history(config_dir);
  ojson snapshot{{"id", record.stamp},
                 {"tag", record.before_label()},
                 {"commit", record.before_commit},
                 {"short_commit", record.before_commit.substr(0, 8)},
                 {"backup_ref", record.backup_ref},
                 {"requirements_hash", record.requirements_hash},
                 {"created_at", record.created_at}};
  if (stash) {
    snapshot["stash"] = record.stash_message;
    snapshot["stash_commit"] = oid_hex(*stash);
    snapshot["stash_files"] = record.edited_files;
    if (!record.intent_to_add.empty()) snapshot["stash_intent_to_add"] = record.intent_to_add;
  }
  ojson kept = ojson::array();
  kept.push_back(std::move(snapshot));
  for (const ojson& entry : history) {
    if (kept.size() >= kHistoryKept) break;
    if (entry["commit"] != record.before_commit) kept.push_back(entry);
  }
  write_history(config_dir, kept);
}

void forget_stash(const fs::path& config_dir, const std::string& commit) {
  ojson history = read_history(config_dir);
  bool changed = false;
  for (ojson& entry : history) {
    if (entry["commit"] != commit) continue;
    for (const char* key : {"stash", "stash_commit", "stash_files", "stash_intent_to_add"}) {
      changed = entry.erase(key) > 0 || changed;
    }
  }
  if (changed) write_history(config_dir, history);
}

}  // namespace quorvel::backend::maintenance
