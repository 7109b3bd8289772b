/*
 * Keeps one progress entry per job in a map keyed by id, plus an ordered map from a growing
 * registration counter to the id so pruning can walk entries oldest first. Every method takes the
 * single lock for its whole work and hands back copies, never references into entries. Each entry
 * owns a shared stop Event that is set when the entry is erased, cleared or finished, which tells
 * a watcher holding the handle to end. Preview frames arrive as binary messages, are checked by
 * preview_media_type, throttled by kPreviewInterval and announced by bumping preview_version.
 */
#include "backend/jobs/job_registry.h"

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace quorvel::backend::jobs {
namespace {

// The keys a status reply may copy, in reply order.
constexpr std::array<const char*, 8> kPublicKeys = {
    "stage", "connected", "value", "maximum", "preview_version", "sampling_node", "sampling_nodes", "cancel_requested"};

struct Entry {
  nlohmann::json fields = nlohmann::json::object();  // the public keys
  std::string preview_node;
  std::optional<PreviewFrame> preview;
  std::chrono::steady_clock::time_point created;
  // Key of this entry in by_order; unique because next_order only grows.
  std::uint64_t order = 0;  // registration order
  bool terminal = false;
  // Each entry gets its own Event, and the handle given out stays valid after the entry is erased.
  EventHandle stop = std::make_shared<Event>();
};

}  // namespace

struct JobRegistry::State {
  std::mutex lock;
  std::unordered_map<std::string, Entry> entries;
  std::map<std::uint64_t, std::string> by_order;  // registration order -> job
  std::uint64_t next_order = 0;
};

namespace {

using Registry = JobRegistry::State;

// The stop event is set before erasing so a watcher learns the entry is gone; both indexes are
// erased together, keeping them in step. The iterator must be valid.
void erase_locked(Registry& r, std::unordered_map<std::string, Entry>::iterator it) {
  it->second.stop->set();
  r.by_order.erase(it->second.order);
  r.entries.erase(it);
}

// A non-object `fields` is ignored; other keys overwrite their earlier values.
void merge_locked(Entry& entry, const nlohmann::json& fields) {
  if (!fields.is_object()) return;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const std::string& key = it.key();
    if (key == "_preview_node") {
      // A string is kept as is, null becomes empty, any other value is kept as its JSON text, e.g.
      // 7 becomes "7".
      entry.preview_node = it->is_string() ? it->get<std::string>() : (it->is_null() ? "" : it->dump());
    } else if (key == "terminal" || key == "stop" || key == "created_at" || key == "_preview") {
      continue;  // private, owned by the registry
    } else {
      entry.fields[key] = *it;
    }
  }
}

// Pruning before an insertion: stale entries beyond kRegistryKeep, then anything beyond the cap.
void prune_locked(Registry& r) {
  // Stale entries are collected in registration order, so the oldest are pruned first.
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> stale;
  for (const auto& [order, job] : r.by_order) {
    const Entry& e = r.entries.at(job);
    if (e.terminal || now - e.created > kStaleAge) stale.push_back(job);
  }
  // Zero or negative when at most kRegistryKeep entries exist, then nothing stale is erased; e.g.
  // 130 entries give 10, erasing up to the 10 oldest stale ones.
  const std::ptrdiff_t excess =
      static_cast<std::ptrdiff_t>(r.entries.size()) - static_cast<std::ptrdiff_t>(kRegistryKeep);
  for (std::ptrdiff_t i = 0; i < excess && i < static_cast<std::ptrdiff_t>(stale.size()); ++i) {
    erase_locked(r, r.entries.find(stale[static_cast<std::size_t>(i)]));
  }
  // Room for the new entry within the cap.
  while (r.entries.size() >= kRegistryCap && !r.by_order.empty()) {
    // Oldest entries go whatever their state until at most 399 remain, so the new one keeps the
    // total within 400.
    erase_locked(r, r.entries.find(r.by_order.begin()->second));
  }
}

}  // namespace

JobRegistry::JobRegistry() : state_(std::make_unique<State>()) {}
JobRegistry::~JobRegistry() = default;

// The flag changes under the lock and waiters are woken after it is released; setting again
// changes nothing.
void Event::set() {
  {
    std::lock_guard guard(lock_);
    set_ = true;
  }
  changed_.notify_all();
}

bool Event::is_set() const {
  std::lock_guard guard(lock_);
  return set_;
}

bool Event::wait_for(std::chrono::milliseconds limit) const {
  std::unique_lock guard(lock_);
  // The predicate returns true at once when already set and guards against spurious wakeups.
  return changed_.wait_for(guard, limit, [&] { return set_; });
}

EventHandle JobRegistry::register_progress(const std::string& job, const nlohmann::json& fields) {
  Registry& r = *state_;
  std::lock_guard guard(r.lock);
  // Re-registering a job erases the old entry first, setting its stop event so the old watcher
  // ends; the new entry gets a fresh event and a newer order.
  if (auto old = r.entries.find(job); old != r.entries.end()) erase_locked(r, old);
  prune_locked(r);
  Entry entry;
  // Defaults go in before the merge, so `fields` may override stage or connected.
  entry.fields = {{"stage", "queued"}, {"connected", false}};
  entry.created = std::chrono::steady_clock::now();
  entry.order = r.next_order++;
  merge_locked(entry, fields);
  EventHandle stop = entry.stop;
  r.by_order[entry.order] = job;
  r.entries.emplace(job, std::move(entry));
  return stop;
}

void JobRegistry::update_progress(const std::string& job, const nlohmann::json& fields) {
  Registry& r = *state_;
  std::lock_guard guard(r.lock);
  auto it = r.entries.find(job);
  if (it != r.entries.end()) merge_locked(it->second, fields);
}

void JobRegistry::finish_progress(const std::string& job, bool remove, const nlohmann::json& fields) {
  Registry& r = *state_;
  std::lock_guard guard(r.lock);
  auto it = r.entries.find(job);
  if (it == r.entries.end()) return;
  Entry& entry = it->second;
  // The preview goes in both paths, removing or ending.
  entry.preview.reset();
  entry.fields.erase("preview_version");
  if (remove) {
    erase_locked(r, it);
    return;
  }
  merge_locked(entry, fields);
  // An ended entry stays readable for status replies until pruning treats it as stale.
  entry.terminal = true;
  entry.stop->set();
}

void JobRegistry::drop_preview(const std::string& job) {
  Registry& r = *state_;
  std::lock_guard guard(r.lock);
  auto it = r.entries.find(job);
  if (it == r.entries.end()) return;
  it->second.preview.reset();
  it->second.fields.erase("preview_version");
}

bool JobRegistry::has_job(const std::string& job) const {
  Registry& r = *state_;
  std::lock_guard guard(r.lock);
  return r.entries.count(job) > 0;
}

std::optional<nlohmann::ordered_json> JobRegistry::public_progress(const std::string& job) const {
  Registry& r = *state_;
  std::lock_guard guard(r.lock);
  auto it = r.entries.find(job);
  if (it == r.entries.end()) return std::nullopt;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Output follows kPublicKeys order; keys the entry lacks are left out.
  for (const char* key : kPublicKeys) {
    auto field = it->second.fields.find(key);
    if (field != it->second.fields.end()) out[key] = *field;
  }
  return out;
}

std::optional<SamplerView> JobRegistry::sampler_view(const std::string& job) const {
  Registry& r = *state_;
  std::lock_guard guard(r.lock);
  auto it = r.entries.find(job);
  if (it == r.entries.end()) return std::nullopt;
  SamplerView view;
  view.preview_node = it->second.preview_node;
  const nlohmann::json& f = it->second.fields;
  if (auto node = f.find("sampling_node"); node != f.end() && node->is_string()) view.sampling_node = *node;
  if (auto nodes = f.find("sampling_nodes"); nodes != f.end() && nodes->is_array()) {
    for (const auto& n : *nodes) {
      if (n.is_string()) view.sampler_list.push_back(n.get<std::string>());
    }
  }
  // With no usable sampling_nodes list, the single sampling_node stands in.
  if (view.sampler_list.empty() && !view.sampling_node.empty()) view.sampler_list.push_back(view.sampling_node);
  return view;
}

EventHandle JobRegistry::stop_event(const std::string& job) const {
  Registry& r = *state_;
  std::lock_guard guard(r.lock);
  auto it = r.entries.find(job);
  // Null for an unknown job.
  return it == r.entries.end() ? nullptr : it->second.stop;
}

std::optional<PreviewFrame> JobRegistry::newest_preview(const std::string& job) const {
  Registry& r = *state_;
  std::lock_guard guard(r.lock);
  auto it = r.entries.find(job);
  if (it == r.entries.end()) return std::nullopt;
  return it->second.preview;
}

std::optional<std::string> preview_media_type(std::string_view message) {
  // The message needs more than the 8 header bytes (at least one image byte) and at most
  // kPreviewFrameLimit bytes.
  if (message.size() <= 8 || message.size() > kPreviewFrameLimit) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(message[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(message[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(message[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(message[at + 3]));
  };
  // The first big-endian word must be 1 and the second picks the format.
  if (be32(0) != 1) return std::nullopt;
  const std::string_view image = message.substr(8);
  const std::uint32_t format = be32(4);
  // Format 1 must start with the JPEG start bytes, format 2 with the PNG signature; any mismatch
  // rejects the frame.
  if (format == 1 && image.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3)) return "image/jpeg";
  if (format == 2 && image.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  return std::nullopt;
}

bool JobRegistry::store_sampling_frame(const std::string& job, std::string_view message) {
  const auto media_type = preview_media_type(message);
  if (!media_type) return false;
  Registry& r = *state_;
  std::lock_guard guard(r.lock);
  auto it = r.entries.find(job);
  if (it == r.entries.end() || it->second.terminal) return false;
  Entry& entry = it->second;
  auto version = entry.fields.find("preview_version");
  // Only entries whose fields carry an integer preview_version take previews; drop_preview and
  // finish_progress erase it, so later frames are refused.
  if (version == entry.fields.end() || !version->is_number_integer()) return false;
  const auto now = std::chrono::steady_clock::now();
  // Throttle: a frame arriving 300 ms after the last stored one is discarded.
  if (entry.preview && now - entry.preview->stored < kPreviewInterval) return false;
  // Only the image after the 8-byte header is stored.
  entry.preview = PreviewFrame{now, *media_type, std::string(message.substr(8))};
  *version = version->get<std::int64_t>() + 1;
  return true;
}

std::size_t JobRegistry::job_count() const {
  Registry& r = *state_;
  std::lock_guard guard(r.lock);
  return r.entries.size();
}

bool JobRegistry::any_job_active() const {
  Registry& r = *state_;
  std::lock_guard guard(r.lock);
  for (const auto& [job, entry] : r.entries) {
    if (!entry.terminal) return true;
  }
  return false;
}

void JobRegistry::clear() {
  Registry& r = *state_;
  std::lock_guard guard(r.lock);
  // Every stop event is set before the entries go, so each watcher ends.
  for (auto& [job, entry] : r.entries) entry.stop->set();
  r.entries.clear();
  r.by_order.clear();
}

// Only lowercase hex digits and hyphens pass, 36 characters long.
bool is_job_id_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace quorvel::backend::jobs
