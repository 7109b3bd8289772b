// The model inventory: which model files the templates and features need, and which of them
// are present under the model roots (exact place first, then a search by name key).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/engine/settings.h"
#include "backend/models/model_references.h"
#include "backend/models/model_tree.h"

namespace quorvel::backend::models {

// One needed file and where it was found.
struct InventoryItem {
  ModelReference reference;
  std::optional<std::uintmax_t> size;        // null when missing or a companion is missing
  std::optional<std::string> path;           // the file found
  std::optional<std::string> identity;       // "<device>:<inode>", or the path when the inode is 0
  std::vector<std::string> missing_companions;

  // What the substitutes annotation adds (written only once annotated).
  struct Substitute {
    bool rewritable = false;
    std::string match;                          // exact, alias, similar, unreachable or missing
    std::optional<std::string> alias;           // the substitute in use
    std::optional<std::string> alias_missing;   // a stored substitute whose file is gone
    std::optional<std::string> resolved;        // the relative name of a similar match
    bool needs_reload = false;                  // the engine's list lacks the file used
  };
  std::optional<Substitute> substitute;

  nlohmann::ordered_json to_json() const;
};

struct ModelInventory {
  std::string root;                    // the first model root (downloads go there)
  std::vector<std::string> scan_roots; // every root searched
  std::vector<InventoryItem> items;
  std::uintmax_t total_bytes = 0;      // sizes of found files, once per identity
  std::size_t found_count = 0;         // distinct identities found
  std::size_t missing_count = 0;
  std::size_t required_missing_count = 0;
  std::optional<bool> comfy_checked;   // set by the annotation: the engine's lists were read

  nlohmann::ordered_json to_json() const;
};

// The model roots: the models folder setting, then <engine folder>/models, each existing,
// resolved and once. `root` is the first, or the models folder setting when none exists.
struct ModelRoots {
  std::filesystem::path root;
  std::vector<std::filesystem::path> scan_roots;
  bool operator==(const ModelRoots&) const = default;
};
ModelRoots model_roots(const engine::BackendSettings& settings, const std::filesystem::path& default_engine);

// Every `*.json` of the workflows folder sorted by path (unreadable or invalid ones skipped).
std::vector<WorkflowTemplate> read_templates(const std::filesystem::path& workflows_dir);

// A template name as the locator sees it.
struct LocatorName {
  bool searchable = false;              // relative and without a ".." segment
  std::string relative;                 // slashes, no leading slash
  std::vector<std::string> sub_parts;   // its folders, lower-cased
  std::string key;                      // name_key of its last component
};
LocatorName locator_name(std::string_view name);

// Finds one file: exact <root>/<folder>/<name> in root and folder order, then the name-key
// search of each root's tree (trees[i] belongs to scan_roots[i]). Nothing when missing.
std::optional<std::filesystem::path> locate_model_file(const ModelReference& reference,
                                                       const std::vector<std::filesystem::path>& scan_roots,
                                                       const std::vector<const ModelTree*>& trees);

// The companion files a found model needs beside it.
std::vector<std::string> companions_of(const ModelReference& reference);

// The inventory of these references over refreshed trees (one per scan root).
ModelInventory assemble_inventory(const std::vector<ModelReference>& references, const ModelRoots& roots,
                                  const std::vector<const ModelTree*>& trees);

// The inventory of the site's templates and the saved settings, through the process-wide cache.
ModelInventory model_inventory();
// The same for settings the caller has already read.
ModelInventory model_inventory(const engine::BackendSettings& settings);
// Forgets what the cache knows (after a settings save, a download, an alias change).
void invalidate_model_inventory();

}  // namespace quorvel::backend::models
