// Kernel notices of changed folders, so that a kept listing need not stat every folder to
// stay current. The entries of a folder (names added, removed, renamed), the folder itself
// (removed or moved away) and, when asked, its files' contents and times are watched.
#pragma once

#include <filesystem>
#include <unordered_map>
#include <vector>

namespace quorvel::platform {

class FolderWatch {
 public:
  FolderWatch() = default;
  ~FolderWatch();
  FolderWatch(FolderWatch&& other) noexcept;
  FolderWatch& operator=(FolderWatch&& other) noexcept;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Starts watching `folder` (a link is followed only when `follow_link`); -1 when it cannot
  // be watched (no such folder, the system's limit reached). The same folder added twice
  // gives the same id and stays watched until both are removed. With `contents`, a file of the
  // folder written and closed, or its times or mode changed, is a change too.
  int add(const std::filesystem::path& folder, bool follow_link, bool contents = false);
  void remove(int id);

  struct Change {
    int id;
    bool itself;  // the folder was removed or moved away: its id watches nothing at its path now
  };
  // The changes since the last call; false when some were lost (every folder must be looked at).
  bool changes(std::vector<Change>& out);

  // Whether changes under `folder` reach the kernel's notices: false for network and user-space
  // file systems, where another machine or process can change the files unseen.
  static bool reliable(const std::filesystem::path& folder);

 private:
  int fd_ = -1;
  std::unordered_map<int, int> uses_;
};

}  // namespace quorvel::platform
