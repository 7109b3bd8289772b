#include "backend/library/listing_tags.h"

#include <vector>

namespace quorvel::backend::assets {

std::optional<std::string> ListingTags::unchanged(const std::filesystem::path& root, std::string_view kind) {
  std::lock_guard guard(lock_);
  if (root != root_ || !watching_) {
    tags_.clear();
    watch_ = platform::FolderWatch();
    root_ = root;
    // A network or user-space file system changes unseen: such a folder is scanned every time.
    watching_ = platform::FolderWatch::reliable(root) && watch_.add(root, false, true) >= 0;
    return std::nullopt;
  }
  std::vector<platform::FolderWatch::Change> changes;
  const bool complete = watch_.changes(changes);
  if (!complete || !changes.empty()) tags_.clear();
  for (const auto& change : changes) {
    if (change.itself) watching_ = false;  // the folder moved away: watch its path again next time
  }
  if (!watching_) return std::nullopt;
  const auto found = tags_.find(kind);
  if (found == tags_.end()) return std::nullopt;
  return found->second;
}

void ListingTags::remember(const std::filesystem::path& root, std::string_view kind, std::string tag) {
  std::lock_guard guard(lock_);
  if (root != root_ || !watching_) return;
  tags_[std::string(kind)] = std::move(tag);
}

}  // namespace quorvel::backend::assets
