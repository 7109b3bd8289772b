// One component put into the engine folder so that neither a kill nor a failed write leaves it
// half old, half new. The new copy is written whole beside its place first; then a journal names
// the swap; the old copy is renamed aside, the new one renamed in, the component's record
// written, and only then the old copy and the journal removed. The repair reads the journal: a
// new copy still beside its place means the swap never reached it and the old copy comes back;
// otherwise the swap is finished.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace quorvel::backend::maintenance {

// Where the synchronisation keeps a record of each component it installed, in the
// configuration folder.
inline constexpr const char* kComponentStateFile = "runtime-components-state.json";

// The journal of the one swap under way, in custom_nodes (which the engine's own git ignores).
inline constexpr const char* kSwapJournal = ".quorvel-sync-journal.json";

struct ComponentSwap {
  std::filesystem::path target;   // the component's place in the engine folder
  std::filesystem::path staged;   // the whole new copy, in the same folder as the target
  std::filesystem::path staging;  // what holds `staged` (the extraction folder around it, or itself)
  std::filesystem::path backup;   // where the old copy waits while the new one is renamed in
  nlohmann::ordered_json record;  // the component's record; its "id" is its key in the state file
};

// Puts `swap.staged` in the place of `swap.target` and records it in the state file of
// `config`. When any step fails, the old copy is back in its place (or the place is empty, as it
// was), nothing of the new copy stays, and the error is rethrown.
void swap_in(const std::filesystem::path& engine, const std::filesystem::path& config, const ComponentSwap& swap);

// Finishes or undoes the swap a kill cut short, by its journal in `engine`; nothing without one.
void repair_swap(const std::filesystem::path& engine, const std::filesystem::path& config);

// Writes `record` under its "id" into the state file of `config` (indented 2, one replace).
void write_component_record(const std::filesystem::path& config, const nlohmann::json& record);

}  // namespace quorvel::backend::maintenance
