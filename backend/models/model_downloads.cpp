#include "backend/models/model_downloads.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "backend/errors.h"
#include "backend/models/download_transfer.h"
#include "backend/models/inventory_cache.h"
#include "backend/net/http_client.h"
#include "common/file_text.h"
#include "common/text.h"
#include "common/json_read.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace quorvel::backend::models {
namespace {

bool download_exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
void name_download_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// ---- pure parts --------------------------------------------------------------------------

std::vector<Segment> split_segments(std::uint64_t size, int count) {
  std::vector<Segment> out;
  if (size == 0) return out;
  const std::uint64_t piece = size / static_cast<std::uint64_t>(count);
  if (piece == 0) return {{0, size - 1, 0}};
  for (int i = 0; i < count; ++i) {
    const std::uint64_t start = piece * static_cast<std::uint64_t>(i);
    const std::uint64_t end = i == count - 1 ? size - 1 : start + piece - 1;
    out.push_back({start, end, start});
  }
  return out;
}

std::optional<std::vector<Segment>> parse_meta(std::string_view text, std::uint64_t size) {
  const nlohmann::json doc = read_json(text);
  if (!doc.is_object() || !doc.contains("size") || !doc["size"].is_number_unsigned() ||
      doc["size"].get<std::uint64_t>() != size || size == 0) {
    return std::nullopt;
  }
  const auto list = doc.find("segments");
  if (list == doc.end() || !list->is_array() || list->empty()) return std::nullopt;
  std::vector<Segment> out;
  std::uint64_t next = 0;
  for (const auto& item : *list) {
    if (!item.is_object()) return std::nullopt;
    for (const char* key : {"start", "end", "current"}) {
      if (!item.contains(key) || !item[key].is_number_unsigned()) return std::nullopt;
    }
    Segment s{item["start"].get<std::uint64_t>(), item["end"].get<std::uint64_t>(), item["current"].get<std::uint64_t>()};
    if (s.start != next || s.end < s.start || s.end >= size || s.current < s.start || s.current > s.end + 1) {
      return std::nullopt;
    }
    next = s.end + 1;
    out.push_back(s);
  }
  if (next != size) return std::nullopt;
  return out;
}

std::string meta_text(std::uint64_t size, const std::vector<Segment>& segments) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Segment& s : segments) list.push_back({{"start", s.start}, {"end", s.end}, {"current", s.current}});
  return nlohmann::ordered_json{{"size", size}, {"segments", std::move(list)}}.dump();
}

std::string cut_error(std::string_view text, std::size_t count) { return std::string(utf8_prefix(text, count)); }

std::optional<fs::path> download_target(const fs::path& root, const std::string& folder, const std::string& name) {
  std::string relative = folder + "/" + name;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  if (relative.starts_with('/')) return std::nullopt;
  fs::path out = root;
  std::size_t at = 0;
  while (at <= relative.size()) {
    const std::size_t slash = std::min(relative.find('/', at), relative.size());
    const std::string_view segment(relative.data() + at, slash - at);
    at = slash + 1;
    if (segment.empty()) continue;
    if (segment == "." || segment == ".." || segment.find(':') != std::string_view::npos) return std::nullopt;
    out /= std::string(segment);
  }
  const fs::path normal = out.lexically_normal();
  const fs::path base = root.lexically_normal();
  const auto rel = normal.lexically_relative(base);
  if (rel.empty() || rel.native().starts_with("..") || normal == base) return std::nullopt;
  return normal;
}

std::optional<DiskSpace> disk_space(const fs::path& folder) {
  struct statvfs vfs {};
  struct stat st {};
  if (::statvfs(folder.c_str(), &vfs) != 0 || ::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return DiskSpace{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                   static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize};
}

nlohmann::ordered_json disk_info(const fs::path& root) {
  fs::path place = root;
  std::error_code ec;
  // The nearest folder that exists (the root's parent when the root is not made yet).
  while (!place.empty() && !fs::is_directory(place, ec)) {
    if (place == place.parent_path()) break;
    place = place.parent_path();
  }
  const auto space = place.empty() ? std::nullopt : disk_space(place);
  if (!space) return nullptr;
  return {{"free", space->free}, {"total", space->total}, {"drive", ""}};
}

nlohmann::ordered_json DownloadTask::to_json() const {
  return {{"name", name},          {"state", state},   {"downloaded", downloaded},
          {"total", total},        {"speed", speed},   {"verify_progress", verify_progress},
          {"error", error},        {"source", source}, {"target", target}};
}

// ---- the task table ----------------------------------------------------------------------

ModelDownloads::ModelDownloads(DownloadOptions options) : options_(std::move(options)) {
  if (!options_.free_space) options_.free_space = disk_space;
  if (!options_.stopping) options_.stopping = [] { return false; };
  if (!options_.hosts) options_.hosts = [] { return HostClasses{}; };
}

ModelDownloads::~ModelDownloads() {
  {
    std::lock_guard guard(lock_);
    ending_ = true;
    for (auto& [name, task] : tasks_) task.cancel->store(true);
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::vector<std::string> ModelDownloads::start(const std::vector<std::string>& names, const ModelInventory& inventory) {
  if (names.empty() || names.size() > kMaxStartNames) throw ValidationError("请选择要下载的模型");
  std::lock_guard guard(lock_);
  struct Planned {
    DownloadTask task;
  };
  std::vector<Planned> planned;
  std::set<std::string> seen;
  std::map<std::uint64_t, std::uint64_t> need_by_drive;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) continue;
    const auto item = std::find_if(inventory.items.begin(), inventory.items.end(),
                                   [&](const InventoryItem& i) { return i.reference.name == name; });
    if (item == inventory.items.end()) throw ValidationError("未找到模型：" + name);
    const auto facts = options_.source_info ? options_.source_info(name) : std::nullopt;
    if (!facts || !facts->downloadable) throw ValidationError("这个模型需要手动下载：" + name);
    if (const auto active = tasks_.find(name); active != tasks_.end()) {
      const std::string& state = active->second.state;
      if (state == "queued" || state == "downloading" || state == "verifying") continue;
    }
    const std::string folder = item->reference.folders.empty() ? std::string() : item->reference.folders.front();
    const auto target = download_target(inventory.root, folder, name);
    if (!target) throw ValidationError("模型保存位置无效");
    const bool target_exists = download_exists_no_follow(*target);
    if (item->size || (target_exists && item->missing_companions.empty())) continue;
    std::error_code ec;
    fs::create_directories(target->parent_path(), ec);
    if (ec) throw fs::filesystem_error("create_directories", target->parent_path(), ec);
    const std::uint64_t need = target_exists ? 0 : facts->size.value_or(0);
    std::uint64_t have = 0;
    if (!target_exists) {
      const auto meta = read_small_file(download_meta_path(*target));
      const auto segments = meta ? parse_meta(*meta, need) : std::nullopt;
      if (segments) {
        for (const Segment& s : *segments) have += s.current - s.start;
      } else {
        have = regular_file_size(partial_download_path(*target)).value_or(0);
      }
      have = std::min(have, need);
    }
    const auto space = options_.free_space(target->parent_path());
    if (space) {
      std::uint64_t& sum = need_by_drive[space->device];
      sum += need - have;
      if (sum > 0 && space->free < sum + kSpareSpace) throw ValidationError("磁盘空间不足：" + name);
    }
    DownloadTask task;
    task.name = name;
    task.downloaded = have;
    task.total = need;
    task.target = target->string();
    task.facts = *facts;
    planned.push_back({std::move(task)});
  }
  std::vector<std::string> queued;
  for (Planned& p : planned) {
    const std::string name = p.task.name;
    if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
    tasks_[name] = std::move(p.task);
    queue_.push_back(name);
    queued.push_back(name);
  }
  if (!queued.empty() && !worker_.joinable()) {
    worker_ = std::thread([this] {
      name_download_thread("model-downloads");
      worker_loop();
    });
  }
  wake_.notify_all();
  return queued;
}

void ModelDownloads::cancel(const std::string& name) {
  std::lock_guard guard(lock_);
  const auto found = tasks_.find(name);
  if (found == tasks_.end()) throw ValidationError("没有这个下载任务");
  DownloadTask& task = found->second;
  if (task.state == "queued") {
    std::erase(queue_, name);
    task.state = "cancelled";
    task.error.clear();
    task.speed = 0;
  } else if (task.state == "downloading" || task.state == "verifying") {
    task.cancel->store(true);
  }
}

std::vector<std::string> ModelDownloads::cancel_all() {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  for (const std::string& name : order_) {
    const std::string& state = tasks_[name].state;
    if (state == "queued" || state == "downloading" || state == "verifying") {
      cancel(name);
      out.push_back(name);
    }
  }
  return out;
}

std::vector<std::string> ModelDownloads::resume_tasks(const ModelInventory& inventory,
                                                      const std::set<std::string>& states) {
  std::vector<std::string> names;
  {
    std::lock_guard guard(lock_);
    for (const std::string& name : order_) {
      if (states.contains(tasks_[name].state)) names.push_back(name);
    }
  }
  if (names.empty()) return {};
  return start(names, inventory);
}

void ModelDownloads::clear_finished() {
  std::lock_guard guard(lock_);
  std::erase_if(order_, [&](const std::string& name) {
    const std::string& state = tasks_[name].state;
    if (state != "done" && state != "failed" && state != "cancelled") return false;
    tasks_.erase(name);
    return true;
  });
}

nlohmann::ordered_json ModelDownloads::public_tasks() const {
  std::lock_guard guard(lock_);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const std::string& name : order_) out.push_back(tasks_.at(name).to_json());
  return out;
}

int ModelDownloads::active_count() const {
  std::lock_guard guard(lock_);
  int n = 0;
  for (const auto& [name, task] : tasks_) {
    n += task.state == "queued" || task.state == "downloading" || task.state == "verifying";
  }
  return n;
}

std::optional<DownloadTask> ModelDownloads::task(const std::string& name) const {
  std::lock_guard guard(lock_);
  const auto found = tasks_.find(name);
  if (found == tasks_.end()) return std::nullopt;
  return found->second;
}

void ModelDownloads::update(const std::string& name, const std::function<void(DownloadTask&)>& change) {
  std::lock_guard guard(lock_);
  const auto found = tasks_.find(name);
  if (found != tasks_.end()) change(found->second);
}

void ModelDownloads::worker_loop() {
  for (;;) {
    std::string name;
    {
      std::unique_lock guard(lock_);
      if (queue_.empty()) {
        wake_.wait_for(guard, std::chrono::seconds(30), [&] { return ending_ || !queue_.empty(); });
      }
      if (ending_ || options_.stopping()) return;
      if (queue_.empty()) continue;
      name = queue_.front();
      queue_.pop_front();
    }
    run_task(name);
  }
}

void ModelDownloads::run_task(const std::string& name) {
  DownloadTask snapshot;
  {
    std::lock_guard guard(lock_);
    const auto found = tasks_.find(name);
    if (found == tasks_.end() || found->second.state != "queued") return;
    snapshot = found->second;
  }
  const auto cancel = snapshot.cancel;
  TransferSettings settings;
  settings.name = name;
  settings.hosts = options_.hosts();
  settings.retry_delays = options_.retry_delays;
  settings.connect = options_.connect;
  settings.no_data = options_.no_data;
  settings.probe = options_.probe;
  settings.extra_ca_file = options_.extra_ca_file;

  // The speed over the last window of at least 0.8 s.
  struct Window {
    std::mutex lock;
    Clock::time_point since = Clock::now();
    std::uint64_t bytes = 0;
    bool started = false;
  } window;
  TransferHooks hooks;
  hooks.cancelled = [&] { return cancel->load() || options_.stopping(); };
  hooks.on_source = [&](const std::string& label) {
    update(name, [&](DownloadTask& t) {
      t.state = "downloading";
      t.source = label;
      t.error.clear();
      t.verify_progress = 0;
    });
  };
  hooks.on_progress = [&](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    std::optional<std::uint64_t> speed;
    {
      std::lock_guard guard(window.lock);
      const auto now = Clock::now();
      if (!window.started || downloaded < window.bytes) {
        window.started = true;
        window.since = now;
        window.bytes = downloaded;
      } else if (now - window.since >= kSpeedWindow) {
        const double seconds = std::chrono::duration<double>(now - window.since).count();
        speed = static_cast<std::uint64_t>(static_cast<double>(downloaded - window.bytes) / seconds);
        window.since = now;
        window.bytes = downloaded;
      }
    }
    update(name, [&](DownloadTask& t) {
      t.downloaded = downloaded;
      if (total && t.total == 0) t.total = *total;
      if (speed) t.speed = *speed;
    });
  };
  hooks.on_verify = [&](int percent) {
    update(name, [&](DownloadTask& t) {
      t.state = "verifying";
      t.speed = 0;
      t.verify_progress = std::min(percent, 99);
    });
  };
  update(name, [&](DownloadTask& t) {
    t.state = "downloading";
    t.error.clear();
    t.speed = 0;
  });
  try {
    const std::uint64_t size = transfer_model(snapshot.target, snapshot.facts, settings, hooks);
    update(name, [&](DownloadTask& t) {
      t.state = "done";
      t.downloaded = t.total = size;
      t.speed = 0;
      t.verify_progress = 100;
      t.error.clear();
    });
    invalidate_model_inventory();
    if (options_.finished) options_.finished();
  } catch (const TransferCancelled&) {
    update(name, [&](DownloadTask& t) {
      t.state = "cancelled";
      t.error.clear();
      t.speed = 0;
    });
  } catch (const std::exception& e) {
    const std::string text = dynamic_cast<const TransferFailed*>(&e) ? e.what() : "下载失败";
    if (!dynamic_cast<const TransferFailed*>(&e)) std::cerr << "model download " << name << ": " << e.what() << "\n";
    update(name, [&](DownloadTask& t) {
      t.state = cancel->load() ? "cancelled" : "failed";
      t.error = t.state == "failed" ? cut_error(text) : "";
      t.speed = 0;
    });
  }
}

// ---- the service's downloads -------------------------------------------------------------

namespace {

std::mutex& global_lock() {
  static std::mutex lock;
  return lock;
}
std::shared_ptr<ModelDownloads>& global_downloads() {
  static std::shared_ptr<ModelDownloads> downloads;
  return downloads;
}
std::vector<std::function<void()>>& finished_hooks() {
  static std::vector<std::function<void()>> hooks;
  return hooks;
}

}  // namespace

void set_model_downloads(std::shared_ptr<ModelDownloads> downloads) {
  std::lock_guard guard(global_lock());
  global_downloads() = std::move(downloads);
}

std::shared_ptr<ModelDownloads> model_downloads() {
  std::lock_guard guard(global_lock());
  return global_downloads();
}

int active_count() {
  const auto downloads = model_downloads();
  return downloads ? downloads->active_count() : 0;
}

void add_download_finished_hook(std::function<void()> hook) {
  std::lock_guard guard(global_lock());
  finished_hooks().push_back(std::move(hook));
}

void run_download_finished_hooks() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard guard(global_lock());
    hooks = finished_hooks();
  }
  for (const auto& hook : hooks) hook();
}

}  // namespace quorvel::backend::models
