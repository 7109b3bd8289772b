// The snapshot history of engine version switches (comfy-update-history.json in the
// configuration folder): the version before each switch, newest first, with the stash of the
// edits a switch set aside there, so that a switch back puts them back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <git2.h>
#include <nlohmann/json.hpp>

namespace quorvel::backend::maintenance {

struct SwitchRecord;

inline constexpr const char* kComfyHistoryFile = "comfy-update-history.json";

// The snapshots that are objects with a commit; empty when the file is missing or unreadable.
nlohmann::ordered_json read_history(const std::filesystem::path& config_dir);

// Written through comfy-history-*.tmp with fsync and one rename, then the folder's fsync.
void write_history(const std::filesystem::path& config_dir, const nlohmann::ordered_json& snapshots);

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

// How a target is shown: a formal tag as it is; a commit by the version a snapshot recorded for
// it, else by its first 8 digits (the page names a snapshot by its commit).
std::string target_label(const std::filesystem::path& config_dir, const std::string& target);

// The snapshot of the version before the switch, first in the history, with the stash that holds
// the edits set aside when the switch left it.
void record_snapshot(const std::filesystem::path& config_dir, const SwitchRecord& record,
                     const std::optional<git_oid>& stash);

// The snapshot of `commit` without its stash.
void forget_stash(const std::filesystem::path& config_dir, const std::string& commit);

}  // namespace quorvel::backend::maintenance
