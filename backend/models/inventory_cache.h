// The inventory kept cheap: the preflight asks for it on every generate click. Each build
// checks what it knows (template files, every listed folder through kernel notices or a stat,
// the found files) and lists again only the folders that changed, so its answer equals a
// fresh build's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "backend/models/model_inventory.h"

namespace quorvel::backend::models {

// Every root is walked again from scratch this often (file systems that keep folder times still).
inline constexpr std::chrono::seconds kFullRelistEvery{600};

class InventoryCache {
 public:
  // The inventory of the templates in `workflows_dir` over `roots`. Callers that arrive while
  // a build runs wait for it and take the next one that started after them.
  ModelInventory build(const std::filesystem::path& workflows_dir, const ModelRoots& roots);
  // Drops every listing: the next build walks the roots again.
  void invalidate();

 private:
  struct TemplateStamp {
    std::string path;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    bool operator==(const TemplateStamp&) const = default;
  };
  ModelInventory build_now(const std::filesystem::path& workflows_dir, const ModelRoots& roots);
  const std::vector<ModelReference>& references(const std::filesystem::path& workflows_dir);

  // Build state: one build at a time; a finished build is handed to the callers that waited.
  std::mutex lock_;
  std::condition_variable done_;
  bool building_ = false;
  std::uint64_t started_ = 0;
  std::uint64_t last_id_ = 0;
  std::optional<ModelInventory> last_;

  // Owned by the running build (building_ guards it).
  std::uint64_t invalidations_ = 0;
  std::uint64_t seen_invalidations_ = 0;
  std::filesystem::path workflows_dir_;
  std::vector<TemplateStamp> template_stamps_;
  std::vector<ModelReference> references_;
  bool have_references_ = false;
  std::vector<std::unique_ptr<ModelTree>> trees_;
  std::chrono::steady_clock::time_point last_full_{};
};

}  // namespace quorvel::backend::models
