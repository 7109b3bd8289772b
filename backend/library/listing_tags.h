// The tags of the last history listings of one output folder, kept while the kernel reports no
// change in it: a page asking with an unchanged tag is answered without scanning the folder.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folder_watch.h"

namespace quorvel::backend::assets {

class ListingTags {
 public:
  // The tag of the last listing of `kind` in `root`, when nothing in `root` changed since it was
  // made. Call before scanning: it starts watching a new root and forgets tags on any change,
  // so a change made during the scan that follows is seen by the next call.
  std::optional<std::string> unchanged(const std::filesystem::path& root, std::string_view kind);
  // Keeps the tag of a listing made after unchanged() was called for the same root.
  void remember(const std::filesystem::path& root, std::string_view kind, std::string tag);

 private:
  std::mutex lock_;
  std::filesystem::path root_;
  platform::FolderWatch watch_;
  bool watching_ = false;  // a reliable watch on root_ is in place
  std::map<std::string, std::string, std::less<>> tags_;
};

}  // namespace quorvel::backend::assets
