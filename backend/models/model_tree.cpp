#include "backend/models/model_tree.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "common/file_text.h"
#include "platform/file.h"

namespace quorvel::backend::models {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint64_t> listings{0};

// Below this many known folders per thread, another thread costs more than it saves.
constexpr std::size_t kWatchesPerThread = 256;
// The warm look hands out the folders in runs of this many.
constexpr std::size_t kLookChunk = 64;

// A few threads kept for the warm look. The caller takes part and waits only for runs that
// were started, so on a busy machine a thread that wakes late finds the work done instead of
// holding the caller up (a thread started per call had to be joined).
class LookPool {
 public:
  using Work = std::function<void(std::size_t begin, std::size_t end)>;

  // Never destroyed: its threads sleep until the process ends, and a build still running at
  // exit finds the pool in place.
  static LookPool& instance() {
    static LookPool* pool = new LookPool;
    return *pool;
  }

  void run(std::size_t count, std::size_t helpers, const Work& work) {
    std::unique_lock busy(run_lock_, std::try_to_lock);
    if (!busy.owns_lock() || helpers == 0) {
      // Another tree is using the threads: this one looks alone.
      work(0, count);
      return;
    }
    const auto job = std::make_shared<Job>(&work, count);
    {
      std::lock_guard guard(lock_);
      try {
        for (; started_ < helpers; ++started_) std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        // Fewer helpers than wished: the caller and those running do the work.
      }
      job_ = job;
      ++generation_;
    }
    wake_.notify_all();
    job->help();
    {
      std::unique_lock wait(job->lock);
      job->finished.wait(wait, [&] { return job->done.load() == count; });
    }
    std::lock_guard guard(lock_);
    job_.reset();
  }

 private:
  struct Job {
    Job(const Work* w, std::size_t c) : work(w), count(c) {}
    // Takes runs until none is left; `work` is only touched for a run taken, and the caller
    // waits for every run taken, so a late helper never reaches a finished caller's state.
    void help() {
      for (;;) {
        const std::size_t begin = next.fetch_add(kLookChunk);
        if (begin >= count) return;
        const std::size_t end = std::min(count, begin + kLookChunk);
        (*work)(begin, end);
        if (done.fetch_add(end - begin) + (end - begin) == count) {
          std::lock_guard guard(lock);
          finished.notify_all();
        }
      }
    }
    const Work* work;
    const std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex lock;
    std::condition_variable finished;
  };

  void serve() {
    std::uint64_t seen = 0;
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock wait(lock_);
        wake_.wait(wait, [&] { return generation_ != seen; });
        seen = generation_;
        job = job_;
      }
      if (job) job->help();
    }
  }

  std::mutex run_lock_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::shared_ptr<Job> job_;
  std::uint64_t generation_ = 0;
  std::size_t started_ = 0;
};

std::vector<std::string> split_lower(const std::string& relative) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > start) parts.push_back(lower_ascii(std::string_view(relative).substr(start, slash - start)));
    start = slash + 1;
  }
  return parts;
}

std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

constexpr char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool kept(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// FNV-1a over the name's key characters: the same value for a name and for its key.
std::uint32_t key_hash(std::string_view name) {
  std::uint32_t hash = 2166136261u;
  for (char c : name) {
    c = fold(c);
    if (!kept(c)) continue;
    hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  }
  return hash;
}

// Whether the name's key is `key`, without building it.
bool key_is(std::string_view name, std::string_view key) {
  std::size_t at = 0;
  for (char c : name) {
    c = fold(c);
    if (!kept(c)) continue;
    if (at == key.size() || key[at] != c) return false;
    ++at;
  }
  return at == key.size();
}

}  // namespace

std::string name_key(std::string_view file_name) {
  std::string key;
  key.reserve(file_name.size());
  for (char c : file_name) {
    c = fold(c);
    if (kept(c)) key += c;
  }
  return key;
}

std::uint64_t folder_listings() { return listings.load(); }

ModelTree::ModelTree(fs::path root, std::size_t max_entries, bool kernel_notices)
    : root_(std::move(root)), max_entries_(max_entries), use_notices_(kernel_notices) {}

fs::path ModelTree::full(const std::string& relative) const { return relative.empty() ? root_ : root_ / relative; }

namespace {

// The folder's stamp; false when it is gone or no longer a folder (a link counts as gone,
// except for the root itself, which may be reached through one).
template <typename Stamp>
bool stamp_of(const fs::path& folder, bool is_root, Stamp& stamp, std::uint64_t* device = nullptr) {
  const auto facts = is_root ? platform::file_facts(folder) : platform::link_facts(folder);
  if (!facts || !facts->is_dir) return false;
  stamp.mtime_ns = facts->mtime_ns;
  stamp.ctime_ns = facts->ctime_ns;
  stamp.inode = facts->inode;
  if (device) *device = facts->device;
  return true;
}

}  // namespace

bool ModelTree::list_one(const std::string& relative, double now, std::vector<std::string>& new_subfolders) {
  listings.fetch_add(1);
  Folder folder;
  folder.path = full(relative);
  folder.relative = relative;
  // The watch and the stamp are taken before the listing, so a change made while listing shows next time.
  int notice = use_notices_ ? notices_.add(folder.path, relative.empty()) : -1;
  std::uint64_t device = 0;
  if (!stamp_of(folder.path, relative.empty(), folder.stamp, &device)) {
    if (notice >= 0) notices_.remove(notice);
    erase_subtree(relative);
    return true;
  }
  if (notice >= 0 && !reliable_device(device, folder.path)) {
    notices_.remove(notice);
    notice = -1;
  }
  folder.listed_at = now;
  folder.parts = split_lower(relative);
  std::size_t count = 0;
  bool capped = false;
  const auto add_file = [&](std::string_view name) {
    folder.starts.push_back(static_cast<std::uint32_t>(folder.names.size()));
    folder.names.append(name);
  };
  platform::list_folder(folder.path, [&](std::string_view name, platform::EntryType type) {
    if (entries_ + ++count > max_entries_) {
      capped = true;
      return false;
    }
    switch (type) {
      case platform::EntryType::Folder:
        folder.subfolders.emplace_back(name);
        break;
      case platform::EntryType::File:
        add_file(name);
        break;
      case platform::EntryType::Link: {
        // Links to folders are not followed (they can loop); a link to a file counts as that file.
        const auto target = platform::file_facts(folder.path / name);
        if (target && target->is_regular) add_file(name);
        break;
      }
      case platform::EntryType::Other:
        break;
    }
    return true;
  });
  if (capped) {
    if (notice >= 0) notices_.remove(notice);
    capped_ = true;
    return false;
  }
  if (!folder.starts.empty()) folder.starts.push_back(static_cast<std::uint32_t>(folder.names.size()));
  // An unreadable folder is kept with what could be read; its stamp shows when it changes.
  folder.entry_count = count;
  std::uint32_t slot;
  // The refresh's list holds the root and the folders without a watch: only they change it.
  bool in_watches = relative.empty() || notice < 0;
  const auto old = slot_of_.find(relative);
  if (old != slot_of_.end()) {
    slot = old->second;
    in_watches = in_watches || folders_[slot].notice < 0;
    unindex_folder(slot);
    forget_notice(slot);
    entries_ -= folders_[slot].entry_count;
    const std::unordered_set<std::string> present(folder.subfolders.begin(), folder.subfolders.end());
    const std::vector<std::string> previous = std::move(folders_[slot].subfolders);
    for (const std::string& sub : previous) {
      if (!present.count(sub)) erase_subtree(join(relative, sub));
    }
    // A sub-folder not yet listed is new (a folder replaced under the same name shows by its own stamp).
    for (const std::string& sub : folder.subfolders) {
      if (!slot_of_.count(join(relative, sub))) new_subfolders.push_back(sub);
    }
  } else {
    new_subfolders = folder.subfolders;
    slot = take_slot();
    slot_of_.emplace(relative, slot);
  }
  entries_ += count;
  if (in_watches) watches_current_ = false;
  folders_[slot] = std::move(folder);
  folders_[slot].notice = notice;
  if (notice >= 0) slots_of_notice_[notice].push_back(slot);
  index_folder(slot);
  return true;
}

bool ModelTree::list_subtree(const std::string& relative, double now) {
  std::vector<std::string> pending{relative};
  while (!pending.empty()) {
    const std::string next = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> new_subfolders;
    if (!list_one(next, now, new_subfolders)) return false;
    for (const std::string& sub : new_subfolders) pending.push_back(join(next, sub));
  }
  return true;
}

std::uint32_t ModelTree::take_slot() {
  if (!free_slots_.empty()) {
    const std::uint32_t slot = free_slots_.back();
    free_slots_.pop_back();
    return slot;
  }
  folders_.emplace_back();
  return static_cast<std::uint32_t>(folders_.size() - 1);
}

void ModelTree::forget_notice(std::uint32_t slot) {
  Folder& folder = folders_[slot];
  if (folder.notice < 0) return;
  const auto found = slots_of_notice_.find(folder.notice);
  if (found != slots_of_notice_.end()) {
    auto& slots = found->second;
    const auto at = std::find(slots.begin(), slots.end(), slot);
    if (at != slots.end()) slots.erase(at);
    if (slots.empty()) slots_of_notice_.erase(found);
  }
  notices_.remove(folder.notice);
  folder.notice = -1;
}

bool ModelTree::reliable_device(std::uint64_t device, const fs::path& folder) {
  const auto known = reliable_devices_.find(device);
  if (known != reliable_devices_.end()) return known->second;
  const bool reliable = platform::FolderWatch::reliable(folder);
  reliable_devices_.emplace(device, reliable);
  return reliable;
}

void ModelTree::release_slot(std::uint32_t slot) {
  forget_notice(slot);
  unindex_folder(slot);
  entries_ -= folders_[slot].entry_count;
  folders_[slot] = Folder();
  free_slots_.push_back(slot);
}

void ModelTree::clear() {
  watches_current_ = false;
  folders_.clear();
  free_slots_.clear();
  slot_of_.clear();
  index_.clear();
  pending_.clear();
  pending_slots_.clear();
  dropped_.clear();
  any_dropped_ = false;
  entries_ = 0;
  // Closing the watch drops every kernel watch at once, but the close waits for the kernel to
  // retire them (tens of milliseconds with thousands): it is left to a thread of its own.
  if (!slots_of_notice_.empty()) {
    try {
      std::thread([retired = std::move(notices_)] {}).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the watch was closed here instead.
    }
  }
  notices_ = platform::FolderWatch();
  slots_of_notice_.clear();
  reliable_devices_.clear();
}

void ModelTree::erase_subtree(const std::string& relative) {
  watches_current_ = false;
  if (relative.empty()) {
    clear();
    return;
  }
  const auto own = slot_of_.find(relative);
  if (own != slot_of_.end()) {
    release_slot(own->second);
    slot_of_.erase(own);
  }
  const std::string prefix = relative + "/";
  for (auto it = slot_of_.lower_bound(prefix); it != slot_of_.end() && it->first.starts_with(prefix);) {
    release_slot(it->second);
    it = slot_of_.erase(it);
  }
}

void ModelTree::walk_all(double now) {
  clear();
  capped_ = false;
  walked_ = true;
  if (!list_subtree("", now)) {
    std::fprintf(stderr, "model folder %s holds more than %zu entries; it is not searched by name\n",
                 root_.string().c_str(), max_entries_);
  }
}

void ModelTree::rebuild_watches() {
  watches_.clear();
  watches_.reserve(slot_of_.size());
  for (const auto& [relative, slot] : slot_of_) {
    if (!relative.empty() && folders_[slot].notice >= 0) continue;
    watches_.push_back(Watch{relative, folders_[slot].stamp, folders_[slot].listed_at});
  }
  watches_current_ = true;
}

bool ModelTree::hold_root(const platform::FileFacts& facts) {
  if (root_handle_ && held_device_ == facts.device && held_inode_ == facts.inode) return true;
  std::error_code ec;
  root_handle_ = platform::File::open(root_, platform::File::Access::Folder, ec);
  const auto held = root_handle_ ? root_handle_.facts() : std::nullopt;
  // The root may have been replaced between the two looks: hold it only when it is the one seen.
  if (!held || held->device != facts.device || held->inode != facts.inode) {
    root_handle_ = platform::File();
    return false;
  }
  held_device_ = held->device;
  held_inode_ = held->inode;
  return true;
}

bool ModelTree::refresh(bool full_walk, double now) {
  const bool changed = update(full_walk, now);
  merge_pending();
  return changed;
}

bool ModelTree::update(bool full_walk, double now) {
  if (!walked_ || full_walk) {
    walk_all(now);
    return true;
  }
  std::vector<std::string> stale;
  const auto root_facts = platform::file_facts(root_);
  const bool root_present = root_facts && root_facts->is_dir;
  if (slot_of_.empty()) {
    // The root did not exist at the last walk: look again when it does now.
    if (!root_present) return false;
    stale.push_back("");
  }
  const auto root_slot = slot_of_.find("");
  if (root_present && root_slot != slot_of_.end() && root_facts->inode != folders_[root_slot->second].stamp.inode) {
    // Another folder at the root's path: nothing known below it holds.
    walk_all(now);
    return true;
  }
  // Folders the kernel reports changed; one that was itself removed or moved away is listed
  // again with everything below it, since its sub-folders' watches stayed with the old one.
  std::vector<std::string> replaced;
  if (!slots_of_notice_.empty()) {
    std::vector<platform::FolderWatch::Change> changes;
    if (!notices_.changes(changes)) {
      walk_all(now);  // notices were lost
      return true;
    }
    for (const auto& change : changes) {
      const auto found = slots_of_notice_.find(change.id);
      if (found == slots_of_notice_.end()) continue;
      for (const std::uint32_t slot : found->second) {
        stale.push_back(folders_[slot].relative);
        if (change.itself) replaced.push_back(folders_[slot].relative);
      }
    }
  }
  const bool held = root_present && hold_root(*root_facts);
  if (!watches_current_) rebuild_watches();
  // One look per known folder; a large tree is looked at from a few threads, since each look
  // is a path walk in the kernel and the warm call is nothing but these looks.
  std::vector<char> changed(watches_.size(), 0);
  const auto look = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const Watch& watch = watches_[i];
      Stamp stamp;
      bool present;
      if (watch.relative.empty()) {
        present = root_present;
        if (present) stamp = Stamp{root_facts->mtime_ns, root_facts->ctime_ns, root_facts->inode};
      } else if (held) {
        // The same look as stamp_of on the full path, resolved from the held root.
        const auto facts = root_handle_.link_facts_below(watch.relative.c_str());
        present = facts && facts->is_dir;
        if (present) stamp = Stamp{facts->mtime_ns, facts->ctime_ns, facts->inode};
      } else {
        present = stamp_of(full(watch.relative), false, stamp);
      }
      const double changed_at = static_cast<double>(watch.stamp.mtime_ns) / 1e9;
      changed[i] = !present || stamp != watch.stamp || watch.listed_at - changed_at < kSettleSeconds;
    }
  };
  const std::size_t slices =
      std::clamp<std::size_t>(watches_.size() / kWatchesPerThread, 1, std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  LookPool::instance().run(watches_.size(), slices - 1, look);
  for (std::size_t i = 0; i < watches_.size(); ++i) {
    if (changed[i]) stale.push_back(watches_[i].relative);
  }
  if (stale.empty()) return false;
  if (capped_ || std::find(replaced.begin(), replaced.end(), "") != replaced.end()) {
    walk_all(now);
  } else {
    // Path order puts every parent before its children, so a folder erased with its parent is skipped.
    std::sort(stale.begin(), stale.end());
    stale.erase(std::unique(stale.begin(), stale.end()), stale.end());
    for (const std::string& relative : stale) {
      if (!relative.empty() && !slot_of_.count(relative)) continue;
      if (std::find(replaced.begin(), replaced.end(), relative) != replaced.end()) erase_subtree(relative);
      if (!list_subtree(relative, now)) {
        walk_all(now);
        break;
      }
    }
  }
  return true;
}

void ModelTree::index_folder(std::uint32_t slot) {
  Folder& folder = folders_[slot];
  const std::size_t files = folder.file_count();
  if (files == 0) return;
  for (std::size_t i = 0; i < files; ++i) {
    pending_.push_back(FileRef{key_hash(folder.file(i)), slot, static_cast<std::uint32_t>(i)});
  }
  folder.pending = true;
  pending_slots_.push_back(slot);
}

void ModelTree::unindex_folder(std::uint32_t slot) {
  Folder& folder = folders_[slot];
  if (folder.pending) {
    // Listed again (or gone) before its first listing was merged: that listing never counts.
    std::erase_if(pending_, [&](const FileRef& ref) { return ref.folder == slot; });
    folder.pending = false;
  }
  if (dropped_.size() <= slot) dropped_.resize(folders_.size(), 0);
  dropped_[slot] = 1;
  any_dropped_ = true;
}

void ModelTree::merge_pending() {
  if (any_dropped_) {
    std::erase_if(index_, [&](const FileRef& ref) { return ref.folder < dropped_.size() && dropped_[ref.folder]; });
    std::fill(dropped_.begin(), dropped_.end(), 0);
    any_dropped_ = false;
  }
  for (const std::uint32_t slot : pending_slots_) folders_[slot].pending = false;
  pending_slots_.clear();
  if (pending_.empty()) return;
  const auto by_hash = [](const FileRef& a, const FileRef& b) { return a.key_hash < b.key_hash; };
  std::sort(pending_.begin(), pending_.end(), by_hash);
  if (index_.empty()) {
    index_.swap(pending_);
  } else {
    // Merged from the back into the index's own new tail: a few files added to a large index
    // cost one pass over it, with no second buffer of its size.
    std::size_t from = index_.size();
    std::size_t take = pending_.size();
    index_.resize(from + take);
    for (std::size_t to = index_.size(); take > 0;) {
      if (from > 0 && by_hash(pending_[take - 1], index_[from - 1])) {
        index_[--to] = index_[--from];
      } else {
        index_[--to] = pending_[--take];
      }
    }
  }
  pending_.clear();
}

std::optional<fs::path> ModelTree::search(const std::string& key, const std::vector<std::string>& sub_parts,
                                          const std::vector<std::string>& folders) const {
  if (capped_) return std::nullopt;
  const std::uint32_t hash = key_hash(key);
  const auto [first, last] = std::equal_range(index_.begin(), index_.end(), FileRef{hash, 0, 0},
                                              [](const FileRef& a, const FileRef& b) { return a.key_hash < b.key_hash; });
  std::optional<fs::path> best;
  std::string best_lower;
  for (auto ref = first; ref != last; ++ref) {
    const Folder& folder = folders_[ref->folder];
    const std::string_view name = folder.file(ref->file);
    if (!key_is(name, key)) continue;  // another key with the same hash
    const auto& parts = folder.parts;
    if (parts.size() < sub_parts.size() || !std::equal(sub_parts.rbegin(), sub_parts.rend(), parts.rbegin())) continue;
    if (!folders.empty() && std::none_of(parts.begin(), parts.end(), [&](const std::string& part) {
          return std::find(folders.begin(), folders.end(), part) != folders.end();
        })) {
      continue;
    }
    fs::path candidate = folder.path / name;
    std::string lower = lower_ascii(candidate.string());
    if (!best || lower < best_lower) {
      best = std::move(candidate);
      best_lower = std::move(lower);
    }
  }
  return best;
}

}  // namespace quorvel::backend::models
