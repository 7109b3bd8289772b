#include "backend/maintenance/component_swap.h"

#include <cstdio>
#include <algorithm>
#include <exception>
#include <string>
#include <system_error>

#include "backend/atomic_file.h"

namespace quorvel::backend::maintenance {
namespace fs = std::filesystem;

namespace {

fs::path swap_journal_path(const fs::path& engine) { return engine / "custom_nodes" / kSwapJournal; }

bool occupied(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  if (!path.empty()) fs::remove_all(path, ec);
}

// A path of the journal back to a place inside `engine`; empty when the text is anything else.
fs::path journal_place(const fs::path& engine, const nlohmann::json& journal, const char* key) {
  const auto it = journal.find(key);
  if (it == journal.end() || !it->is_string() || it->get<std::string>().empty()) return {};
  fs::path relative = fs::path(it->get<std::string>()).lexically_normal();
  if (!relative.empty() && relative.filename().empty()) relative = relative.parent_path();  // "a/b/"
  if (relative.is_absolute() || relative.empty() || relative == "." || *relative.begin() == "..") return {};
  return engine / relative;
}

bool name_has(const fs::path& path, std::string_view infix) {
  return path.filename().string().find(infix) != std::string::npos;
}

// Whether `folder`, its links resolved, lies in `root` (also resolved).
bool resolves_inside(const fs::path& folder, const fs::path& root) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return false;
  return std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end()).first == base.end();
}

// Whether the places of a journal are where a swap puts them: the new copy, what holds it and
// the old copy's place beside the target under the names the swap gives them, the new copy at
// most one folder down, in a folder of the engine's (a journal that names anything else, the
// user's models or a folder linked elsewhere, is damaged or not ours, and nothing it names is
// removed).
bool places_of_a_swap(const fs::path& engine, const ComponentSwap& swap) {
  const fs::path folder = swap.target.parent_path();
  const fs::path holder = swap.staging.empty() ? swap.staged : swap.staging;
  if (holder.parent_path() != folder || !name_has(holder, ".quorvel-new")) return false;
  if (swap.staged != holder) {
    // The plugin's root inside the extraction folder: removed through it, which must be a folder.
    std::error_code ec;
    if (swap.staged.parent_path() != holder || fs::symlink_status(holder, ec).type() == fs::file_type::symlink) {
      return false;
    }
  }
  if (!swap.backup.empty() && (swap.backup.parent_path() != folder || !name_has(swap.backup, ".quorvel-bak"))) {
    return false;
  }
  return resolves_inside(folder, engine) || resolves_inside(folder, engine / "custom_nodes");
}

std::string engine_relative(const fs::path& engine, const fs::path& path) {
  return path.empty() ? std::string() : path.lexically_relative(engine).generic_string();
}

// Brings the old copy back (when it was moved aside) and removes what is left of the new one.
// The journal goes before the new copy does: a journal without its new copy reads as a swap
// that reached its place. False when the old copy could not be brought back: the journal stays
// for the repair to try again.
bool undo_swap(const fs::path& journal, const ComponentSwap& swap) {
  if (!swap.backup.empty() && !occupied(swap.target) && occupied(swap.backup)) {
    std::error_code ec;
    fs::rename(swap.backup, swap.target, ec);
    if (ec) return false;
  }
  std::error_code ec;
  fs::remove(journal, ec);
  if (ec) return false;
  remove_tree_quietly(swap.staged);
  remove_tree_quietly(swap.staging);
  return true;
}

// The new copy is in place and recorded: the old copy and the journal go. A removal that fails
// leaves the journal, and the repair finishes it again.
void finish_swap(const fs::path& journal, const ComponentSwap& swap) {
  remove_tree_quietly(swap.backup);
  remove_tree_quietly(swap.staging);
  if (occupied(swap.backup)) return;
  std::error_code ec;
  fs::remove(journal, ec);
}

}  // namespace

void write_component_record(const fs::path& config, const nlohmann::json& record) {
  const auto doc = read_json_file(config / kComponentStateFile);
  nlohmann::json records = doc && doc->is_object() ? *doc : nlohmann::json::object();
  records[record.at("id").get<std::string>()] = record;
  fs::create_directories(config);
  write_json_atomic(config / kComponentStateFile, records, 2);
}

void swap_in(const fs::path& engine, const fs::path& config, const ComponentSwap& swap) {
  const fs::path journal = swap_journal_path(engine);
  try {
    write_json_atomic(journal, nlohmann::ordered_json{{"target", engine_relative(engine, swap.target)},
                                                      {"staged", engine_relative(engine, swap.staged)},
                                                      {"staging", engine_relative(engine, swap.staging)},
                                                      {"backup", engine_relative(engine, swap.backup)},
                                                      {"record", swap.record}});
  } catch (...) {
    // Should the journal be there after all, it must not outlive the new copy it names.
    std::error_code ec;
    fs::remove(journal, ec);
    if (!occupied(journal)) {
      remove_tree_quietly(swap.staged);
      remove_tree_quietly(swap.staging);
    }
    throw;
  }
  try {
    if (occupied(swap.target)) fs::rename(swap.target, swap.backup);
    fs::rename(swap.staged, swap.target);
  } catch (...) {
    undo_swap(journal, swap);
    throw;
  }
  try {
    write_component_record(config, swap.record);
  } catch (...) {
    // Not recorded, so not installed: the new copy goes back beside its place and the old one
    // returns. Should even that rename fail, the journal finishes the swap at the next repair.
    std::error_code ec;
    fs::rename(swap.target, swap.staged, ec);
    if (!ec) undo_swap(journal, swap);
    throw;
  }
  finish_swap(journal, swap);
}

void repair_swap(const fs::path& engine, const fs::path& config) {
  const fs::path journal = swap_journal_path(engine);
  // A journal write cut short leaves its temporary file ("." + the name + ".<hex>.tmp").
  const std::string temp_prefix = "." + std::string(kSwapJournal) + ".";
  std::error_code listed;
  for (fs::directory_iterator it(journal.parent_path(), listed), end; !listed && it != end; it.increment(listed)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(temp_prefix) && name.ends_with(".tmp")) remove_tree_quietly(it->path());
  }
  if (!occupied(journal)) return;
  const auto doc = read_json_file(journal);
  ComponentSwap swap;
  if (doc && doc->is_object()) {
    swap.target = journal_place(engine, *doc, "target");
    swap.staged = journal_place(engine, *doc, "staged");
    swap.staging = journal_place(engine, *doc, "staging");
    swap.backup = journal_place(engine, *doc, "backup");
    if (const auto record = doc->find("record"); record != doc->end() && record->is_object()) swap.record = *record;
  }
  if (swap.target.empty() || swap.staged.empty() || !swap.record.contains("id") || !swap.record["id"].is_string() ||
      !places_of_a_swap(engine, swap)) {
    std::fprintf(stderr, "runtime components: an unreadable swap journal removed, nothing it names touched\n");
    std::error_code ec;
    fs::remove(journal, ec);
    return;
  }
  if (occupied(swap.staged)) {
    std::fprintf(stderr, "runtime components: an interrupted install of %s undone\n",
                 swap.record["id"].get<std::string>().c_str());
    undo_swap(journal, swap);
    return;
  }
  std::fprintf(stderr, "runtime components: an interrupted install of %s finished\n",
               swap.record["id"].get<std::string>().c_str());
  try {
    write_component_record(config, swap.record);
    finish_swap(journal, swap);
  } catch (const std::exception& error) {
    // The journal stays: the next repair tries again.
    std::fprintf(stderr, "runtime components: its record not written: %s\n", error.what());
  }
}

}  // namespace quorvel::backend::maintenance
