#include "backend/library/history_index.h"

#include <fcntl.h>
#include <sys/file.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "backend/library/history_record.h"
#include "backend/library/history_store.h"
#include "backend/library/json_scan.h"
#include "backend/library/owned_fd.h"
#include "common/file_text.h"

namespace quorvel::backend::assets {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxFolderLocks = 64;
// Two readers: the service shares two malloc arenas among all its threads, so more readers
// mostly wait on each other's allocations. Four cost about 1.4x the processor time of two for
// a tenth less wall time; one takes about 40% longer than two.
constexpr unsigned kMaxReaders = 2;

struct IndexEntry {
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  RecordText record;
};

RecordText owned_text(std::string text) {
  auto owner = std::make_shared<const std::string>(std::move(text));
  const std::string_view view = *owner;
  return {owner, view};
}

// Identity of the index file as last read or written, to skip re-reading an unchanged file.
struct DiskStamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const DiskStamp&) const = default;
};

// The in-memory index of one output folder.
struct FolderIndex {
  std::mutex build;           // one listing of the folder at a time
  std::recursive_mutex lock;  // guards everything below
  bool loaded = false;
  std::unordered_map<std::string, IndexEntry> entries;
  std::uint64_t generation = 0;  // raised by every change of `entries`
  std::uint64_t written = 0;     // the generation the file holds
  std::optional<DiskStamp> disk;
  int users = 0;  // holders and waiters; guarded by the map's mutex
};

}  // namespace

struct HistoryIndexes::State {
  std::mutex map_mutex;
  std::map<std::string, std::shared_ptr<FolderIndex>> indexes;  // by output folder
  std::atomic<std::uint64_t> reads{0};
};

namespace {

// A use of one folder index; the map may drop an index only while nobody uses it.
class IndexUse {
 public:
  IndexUse(HistoryIndexes::State& state, const std::string& key) : state_(state) {
    std::lock_guard guard(state_.map_mutex);
    auto& indexes = state_.indexes;
    auto it = indexes.find(key);
    if (it == indexes.end()) {
      if (indexes.size() >= kMaxFolderLocks) {
        for (auto i = indexes.begin(); i != indexes.end() && indexes.size() >= kMaxFolderLocks;) {
          i = i->second->users == 0 ? indexes.erase(i) : std::next(i);
        }
      }
      it = indexes.emplace(key, std::make_shared<FolderIndex>()).first;
    }
    index_ = it->second;
    ++index_->users;
  }
  ~IndexUse() {
    std::lock_guard guard(state_.map_mutex);
    --index_->users;
  }
  IndexUse(const IndexUse&) = delete;
  IndexUse& operator=(const IndexUse&) = delete;
  FolderIndex& operator*() const { return *index_; }
  FolderIndex* operator->() const { return index_.get(); }

 private:
  HistoryIndexes::State& state_;
  std::shared_ptr<FolderIndex> index_;
};

std::optional<DiskStamp> stamp_of(const fs::path& path) {
  const auto status = status_nofollow(path);
  if (!status || !status->regular) return std::nullopt;
  return DiskStamp{status->dev, status->ino, status->size, status->mtime_ns};
}

template <class T>
bool whole_number(std::string_view raw, T& out) {
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), out);
  return ec == std::errc() && end == raw.data() + raw.size();
}

// The entries of an index file's text (records viewed in place, kept alive by `owner`);
// nothing when it is not a version-1 index.
std::optional<std::unordered_map<std::string, IndexEntry>> parse_index(std::string_view text,
                                                                       const std::shared_ptr<const void>& owner) {
  JsonScanner sc{text};
  std::unordered_map<std::string, IndexEntry> entries;
  bool version_ok = false;
  if (!sc.eat('{')) return std::nullopt;
  if (!sc.eat('}')) {
    for (;;) {
      std::string_view key, raw;
      if (!sc.string(key) || !sc.eat(':')) return std::nullopt;
      if (key == "\"version\"") {
        if (!sc.value(raw)) return std::nullopt;
        version_ok = raw == "1";
      } else if (key == "\"entries\"") {
        if (!sc.eat('{')) return std::nullopt;
        if (!sc.eat('}')) {
          for (;;) {
            std::string_view name_raw;
            if (!sc.string(name_raw) || !sc.eat(':') || !sc.eat('{')) return std::nullopt;
            IndexEntry entry;
            bool has_mtime = false, has_size = false;
            if (!sc.eat('}')) {
              for (;;) {
                std::string_view field, value;
                if (!sc.string(field) || !sc.eat(':') || !sc.value(value)) return std::nullopt;
                if (field == "\"mtime_ns\"") {
                  has_mtime = whole_number(value, entry.mtime_ns);
                } else if (field == "\"size\"") {
                  has_size = whole_number(value, entry.size);
                } else if (field == "\"record\"") {
                  if (value.empty() || value.front() != '{' || !nlohmann::json::accept(value)) return std::nullopt;
                  entry.record = {owner, value};
                }
                if (sc.eat(',')) continue;
                if (!sc.eat('}')) return std::nullopt;
                break;
              }
            }
            const nlohmann::json name = nlohmann::json::parse(name_raw, nullptr, false);
            if (name.is_string() && has_mtime && has_size && entry.record) {
              entries[name.get<std::string>()] = std::move(entry);
            }
            if (sc.eat(',')) continue;
            if (!sc.eat('}')) return std::nullopt;
            break;
          }
        }
      } else if (!sc.value(raw)) {
        return std::nullopt;
      }
      if (sc.eat(',')) continue;
      if (!sc.eat('}')) return std::nullopt;
      break;
    }
  }
  sc.ws();
  if (sc.i != text.size() || !version_ok) return std::nullopt;
  return entries;
}

// The index file's bytes, copied into memory of our own: another program may truncate or
// rewrite the file at any time, so nothing may point into the file itself.
std::shared_ptr<const std::string> read_index_bytes(const fs::path& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return nullptr;
  const auto status = status_of(fd.get());
  if (!status || !status->regular) return nullptr;
  auto text = std::make_shared<std::string>();
  text->reserve(status->size);
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    text->append(block, static_cast<std::size_t>(n));
  }
  return text;
}

// Reads the index file; a missing, other-version or damaged file counts as empty.
std::unordered_map<std::string, IndexEntry> read_index_file(const fs::path& path) {
  const auto text = read_index_bytes(path);
  if (!text || text->empty()) return {};
  auto entries = parse_index(*text, text);
  return entries ? std::move(*entries) : std::unordered_map<std::string, IndexEntry>{};
}

// The index file's text; `offsets` gets each record's place in it, by entry.
std::string serialize(const std::unordered_map<std::string, IndexEntry>& entries,
                      std::vector<std::pair<const std::string*, std::pair<std::size_t, std::size_t>>>& offsets) {
  std::vector<const std::pair<const std::string, IndexEntry>*> sorted;
  sorted.reserve(entries.size());
  std::size_t total = 32;
  for (const auto& item : entries) {
    sorted.push_back(&item);
    total += item.first.size() + item.second.record.text.size() + 64;
  }
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  out.reserve(total);
  out += R"({"version":1,"entries":{)";
  bool first = true;
  for (const auto* item : sorted) {
    if (!first) out += ',';
    first = false;
    out += nlohmann::json(item->first).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += R"(:{"mtime_ns":)";
    out += std::to_string(item->second.mtime_ns);
    out += R"(,"size":)";
    out += std::to_string(item->second.size);
    out += R"(,"record":)";
    offsets.push_back({&item->first, {out.size(), item->second.record.text.size()}});
    out += item->second.record.text;
    out += '}';
  }
  out += "}}";
  return out;
}

// Writes the index through ".history-index-<random>.tmp" and an atomic replace (a cache file:
// no sync). False on failure.
bool write_index_file(const fs::path& path, const std::string& data) {
  try {
    replace_through_temp(path, ".history-index-", data, false);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// An advisory lock shared by the processes that use one cache folder.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

HistoryIndexes::HistoryIndexes(fs::path cache_dir) : cache_dir_(std::move(cache_dir)), state_(std::make_unique<State>()) {}
HistoryIndexes::~HistoryIndexes() = default;

std::uint64_t HistoryIndexes::record_reads() const { return state_->reads.load(); }

fs::path history_index_path(const fs::path& cache_dir, const fs::path& output) {
  return cache_dir / ("history-index-v1-" + sha256_hex(output.string()).substr(0, 16) + ".json");
}

std::vector<LoadedRecord> load_history_records(HistoryIndexes& indexes, const fs::path& output,
                                               const std::vector<ListedFile>& files, bool prune) {
  const fs::path& cache_dir = indexes.cache_dir();
  const fs::path index_path = history_index_path(cache_dir, output);
  std::atomic<std::uint64_t>& reads = indexes.state_->reads;
  IndexUse index(*indexes.state_, output.string());
  std::lock_guard build(index->build);

  std::vector<LoadedRecord> result(files.size());
  std::vector<std::size_t> misses;
  {
    std::lock_guard lock(index->lock);
    if (!index->loaded) {
      index->disk = stamp_of(index_path);
      index->entries = read_index_file(index_path);
      index->loaded = true;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto it = index->entries.find(files[i].name);
      if (it != index->entries.end() && it->second.mtime_ns == files[i].status.mtime_ns &&
          it->second.size == files[i].status.size) {
        result[i] = {files[i].name, files[i].status, it->second.record};
      } else {
        misses.push_back(i);
      }
    }
  }

  // Records of new or changed files, read outside the index lock by a few threads.
  if (!misses.empty()) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      try {
        for (std::size_t k = next++; k < misses.size(); k = next++) {
          const ListedFile& file = files[misses[k]];
          ++reads;
          auto record = history_record(output / file.name, file.status);
          if (record) {
            result[misses[k]] = {file.name, file.status, owned_text(std::move(*record))};
          }
        }
      } catch (...) {
        // a failed read leaves the file out, like an unreadable image
      }
    };
    const unsigned threads =
        std::min<unsigned>({kMaxReaders, std::max(1u, std::thread::hardware_concurrency()),
                            static_cast<unsigned>(misses.size() / 16 + 1)});
    // Readers run on their own threads, so the short-lived trees never mix with the index's
    // long-lived entries in one heap.
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (auto& t : pool) t.join();
  }

  std::unordered_map<std::string_view, const ListedFile*> listed;
  if (prune) {
    listed.reserve(files.size());
    for (const auto& file : files) listed.emplace(file.name, &file);
  }
  {
    std::lock_guard lock(index->lock);
    bool changed = false;
    for (const std::size_t i : misses) {
      if (!result[i].record) continue;
      index->entries[files[i].name] = {files[i].status.mtime_ns, files[i].status.size, result[i].record};
      changed = true;
    }
    auto absent = [&](const std::string& name) {
      if (listed.contains(name)) return false;
      const auto status = status_nofollow(output / name);
      return !status || !status->regular;
    };
    if (prune) {
      for (auto it = index->entries.begin(); it != index->entries.end();) {
        if (absent(it->first)) {
          it = index->entries.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
    }
    if (changed) ++index->generation;
    if (index->generation > index->written) {
      std::error_code ec;
      fs::create_directories(cache_dir, ec);
      // Other processes using this cache folder may have written entries meanwhile: merge
      // them in under the shared lock, so no process drops another's records.
      FileLock shared(fs::path(index_path.string() + ".lock"));
      const auto stamp = stamp_of(index_path);
      if (stamp && stamp != index->disk) {
        for (auto& [name, entry] : read_index_file(index_path)) {
          if (index->entries.contains(name)) continue;
          if (prune && absent(name)) continue;
          index->entries.emplace(name, std::move(entry));
        }
      }
      std::vector<std::pair<const std::string*, std::pair<std::size_t, std::size_t>>> offsets;
      const auto text = std::make_shared<const std::string>(serialize(index->entries, offsets));
      if (write_index_file(index_path, *text)) {
        index->written = index->generation;
        index->disk = stamp_of(index_path);
        // The records now live in the written text, one block instead of many small ones.
        const std::string_view all = *text;
        for (const auto& [name, place] : offsets) {
          index->entries[*name].record = {text, all.substr(place.first, place.second)};
        }
        for (const std::size_t i : misses) {
          if (result[i].record) result[i].record = index->entries[files[i].name].record;
        }
      }
    }
  }
  // Reading many graphs leaves freed memory in the readers' heaps; give it back.
  if (misses.size() > 64) ::malloc_trim(0);

  std::erase_if(result, [](const LoadedRecord& r) { return !r.record; });
  return result;
}

}  // namespace quorvel::backend::assets
