// One model root's files as the name search needs them. The listing is kept between
// inventory builds: each refresh finds the folders that changed (kernel notices for folders
// on local disks, a stat of every other known folder) and lists again only those, so a warm
// build lists nothing. The files sit in one flat index sorted by name-key hash; a refresh
// that lists a few folders again patches it instead of building it anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file.h"
#include "platform/folder_watch.h"

namespace quorvel::backend::models {

// At most this many folder entries are listed under one root; a larger root is not searched.
inline constexpr std::size_t kMaxRootEntries = 200'000;
// A folder whose modification time lies this close to its listing (coarse clocks) is listed
// again at the next refresh.
inline constexpr double kSettleSeconds = 2.0;

// The search key of a file name: lower-cased, with everything but ASCII digits and letters removed.
std::string name_key(std::string_view file_name);

// A root's walk: folder links are not followed (loops), links to files count as files.
class ModelTree {
 public:
  // With `kernel_notices`, folders on local file systems are watched by the kernel and a
  // refresh stats only the others; without, every folder is stat'ed.
  explicit ModelTree(std::filesystem::path root, std::size_t max_entries = kMaxRootEntries, bool kernel_notices = true);

  // Brings the listing up to date; `full` walks everything again. `now` is seconds since the
  // epoch. Returns true when anything changed since the previous refresh.
  bool refresh(bool full, double now);

  // The first file (by lower-cased full path) with this key whose parent folders end with
  // `sub_parts` and, when `folders` is not empty, include one of them (all lower-case).
  std::optional<std::filesystem::path> search(const std::string& key, const std::vector<std::string>& sub_parts,
                                              const std::vector<std::string>& folders) const;

  const std::filesystem::path& root() const { return root_; }
  // The root held more entries than the limit: it is not searched.
  bool capped() const { return capped_; }

 private:
  struct Stamp {
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Folder {
    Stamp stamp;
    double listed_at = 0;
    std::size_t entry_count = 0;      // every entry listed, of whatever type
    std::string relative;
    std::filesystem::path path;       // the full path, kept so a refresh only stats
    int notice = -1;                  // its kernel watch, or -1 when it is stat'ed instead
    std::vector<std::string> parts;   // the relative folders, lower-cased
    std::vector<std::string> subfolders;
    // The file names back to back (one allocation per folder, not per file): file i is
    // names[starts[i], starts[i + 1]).
    std::string names;
    std::vector<std::uint32_t> starts;
    bool pending = false;             // its files wait in pending_, not yet merged into the index

    std::size_t file_count() const { return starts.empty() ? 0 : starts.size() - 1; }
    std::string_view file(std::size_t i) const {
      return std::string_view(names).substr(starts[i], starts[i + 1] - starts[i]);
    }
  };
  // What a refresh stats, in path order (parents first): the root and every known folder
  // without a kernel watch, as last listed.
  // Kept apart from the folders so the pass over thousands of them reads one array.
  struct Watch {
    std::string relative;
    Stamp stamp;
    double listed_at = 0;
  };
  // One file of the index: its name-key hash, its folder's slot, its place in that folder.
  struct FileRef {
    std::uint32_t key_hash;
    std::uint32_t folder;
    std::uint32_t file;
  };

  // The listing part of refresh; the index is merged after it.
  bool update(bool full, double now);
  void walk_all(double now);
  // Lists one folder and every new sub-folder below it; false when the entry limit was hit.
  bool list_subtree(const std::string& relative, double now);
  bool list_one(const std::string& relative, double now, std::vector<std::string>& new_subfolders);
  void erase_subtree(const std::string& relative);
  void clear();
  std::uint32_t take_slot();
  void release_slot(std::uint32_t slot);
  void forget_notice(std::uint32_t slot);
  bool reliable_device(std::uint64_t device, const std::filesystem::path& folder);
  // A folder's files go to pending_; unindexing marks its slot so the merge drops its entries.
  void index_folder(std::uint32_t slot);
  void unindex_folder(std::uint32_t slot);
  // Brings the sorted index in step with every listing made since the last merge.
  void merge_pending();
  std::filesystem::path full(const std::string& relative) const;
  void rebuild_watches();
  // Holds the root open when it is the folder `facts` describe, so the other folders are
  // stat'ed by their short relative paths; false when it cannot be held (paths are used).
  bool hold_root(const platform::FileFacts& facts);

  std::filesystem::path root_;
  std::size_t max_entries_;
  bool use_notices_;
  bool walked_ = false;
  bool capped_ = false;
  std::size_t entries_ = 0;
  // Folders by slot (a released slot is reused), and the slot of each relative path.
  std::vector<Folder> folders_;
  std::vector<std::uint32_t> free_slots_;
  std::map<std::string, std::uint32_t> slot_of_;
  std::vector<Watch> watches_;
  bool watches_current_ = false;
  platform::File root_handle_;
  std::uint64_t held_device_ = 0;
  std::uint64_t held_inode_ = 0;
  // Every file of the listed folders, sorted by key hash (equal hashes in no set order).
  std::vector<FileRef> index_;
  // Files listed since the last merge, and the slots whose entries in index_ are stale.
  std::vector<FileRef> pending_;
  std::vector<std::uint32_t> pending_slots_;
  std::vector<char> dropped_;
  bool any_dropped_ = false;
  // Kernel watches, the slots each one serves, and which devices report every change.
  platform::FolderWatch notices_;
  std::unordered_map<int, std::vector<std::uint32_t>> slots_of_notice_;
  std::map<std::uint64_t, bool> reliable_devices_;
};

// Folder listings made by every tree of this process so far (tests and benchmarks read it).
std::uint64_t folder_listings();

}  // namespace quorvel::backend::models
