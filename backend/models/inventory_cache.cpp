#include "backend/models/inventory_cache.h"

#include <algorithm>

#include "backend/engine/folders.h"
#include "backend/engine/settings.h"
#include "platform/file.h"

namespace quorvel::backend::models {
namespace fs = std::filesystem;

namespace {

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

ModelInventory InventoryCache::build(const fs::path& workflows_dir, const ModelRoots& roots) {
  std::unique_lock lock(lock_);
  const std::uint64_t arrival = started_;
  done_.wait(lock, [&] { return !building_; });
  // A build that started after this call arrived saw every change made before it.
  if (last_ && last_id_ > arrival) return *last_;
  building_ = true;
  const std::uint64_t id = ++started_;
  lock.unlock();
  std::optional<ModelInventory> fresh;
  try {
    fresh = build_now(workflows_dir, roots);
  } catch (...) {
    lock.lock();
    building_ = false;
    // A failed build leaves nothing trusted behind.
    trees_.clear();
    have_references_ = false;
    done_.notify_all();
    throw;
  }
  lock.lock();
  building_ = false;
  last_ = *fresh;
  last_id_ = id;
  done_.notify_all();
  return std::move(*fresh);
}

void InventoryCache::invalidate() {
  std::lock_guard guard(lock_);
  ++invalidations_;
  last_.reset();
}

const std::vector<ModelReference>& InventoryCache::references(const fs::path& workflows_dir) {
  std::vector<TemplateStamp> stamps;
  std::error_code ec;
  for (fs::directory_iterator it(workflows_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    const auto facts = platform::file_facts(it->path());
    if (!facts || !facts->is_regular) continue;
    stamps.push_back(TemplateStamp{it->path().string(), facts->mtime_ns, facts->ctime_ns, facts->inode,
                                   static_cast<std::int64_t>(facts->size)});
  }
  std::sort(stamps.begin(), stamps.end(), [](const TemplateStamp& a, const TemplateStamp& b) { return a.path < b.path; });
  // A template rewritten within the settle time of the last read is read again (coarse clocks).
  const double now = wall_seconds();
  const bool settled = std::all_of(stamps.begin(), stamps.end(), [&](const TemplateStamp& s) {
    return now - static_cast<double>(s.mtime_ns) / 1e9 >= kSettleSeconds;
  });
  if (!have_references_ || workflows_dir != workflows_dir_ || stamps != template_stamps_ || !settled) {
    references_ = collect_references(read_templates(workflows_dir));
    template_stamps_ = std::move(stamps);
    workflows_dir_ = workflows_dir;
    have_references_ = true;
  }
  return references_;
}

ModelInventory InventoryCache::build_now(const fs::path& workflows_dir, const ModelRoots& roots) {
  bool full = false;
  {
    std::lock_guard guard(lock_);
    if (invalidations_ != seen_invalidations_) {
      seen_invalidations_ = invalidations_;
      full = true;
      have_references_ = false;
    }
  }
  const auto steady_now = std::chrono::steady_clock::now();
  if (steady_now - last_full_ >= kFullRelistEvery) full = true;
  // Trees follow the roots: a root seen before keeps its listing.
  std::vector<std::unique_ptr<ModelTree>> trees;
  for (const fs::path& root : roots.scan_roots) {
    auto same = std::find_if(trees_.begin(), trees_.end(), [&](const auto& tree) { return tree && tree->root() == root; });
    if (same != trees_.end()) {
      trees.push_back(std::move(*same));
    } else {
      trees.push_back(std::make_unique<ModelTree>(root));
    }
  }
  trees_ = std::move(trees);
  const double now = wall_seconds();
  std::vector<const ModelTree*> views;
  for (auto& tree : trees_) {
    tree->refresh(full, now);
    views.push_back(tree.get());
  }
  if (full) last_full_ = steady_now;
  return assemble_inventory(references(workflows_dir), roots, views);
}

namespace {

InventoryCache& process_cache() {
  static InventoryCache cache;
  return cache;
}

}  // namespace

ModelInventory model_inventory() { return model_inventory(engine::read_settings()); }

ModelInventory model_inventory(const engine::BackendSettings& settings) {
  const engine::BackendFolders& folders = engine::folders();
  return process_cache().build(folders.site / "workflows", model_roots(settings, folders.default_comfy));
}

void invalidate_model_inventory() { process_cache().invalidate(); }

}  // namespace quorvel::backend::models
