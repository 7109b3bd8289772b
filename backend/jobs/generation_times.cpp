#include "backend/jobs/generation_times.h"

#include <sys/stat.h>

#include <cmath>
#include <mutex>
#include <regex>

#include "backend/atomic_file.h"

namespace quorvel::backend::jobs {
namespace {

constexpr double kLongestJobMs = 7.0 * 24 * 3600 * 1000;

std::recursive_mutex& times_lock() {
  static auto* lock = new std::recursive_mutex;  // outlives detached finisher threads
  return *lock;
}

// The timestamp of the first (or last) message of `type`, when it is a number.
std::optional<double> stamp(const nlohmann::json& messages, const char* type, bool last) {
  std::optional<double> found;
  for (const auto& m : messages) {
    if (!m.is_array() || m.size() < 2 || m[0] != type || !m[1].is_object()) continue;
    const auto t = m[1].find("timestamp");
    if (t == m[1].end() || !t->is_number() || t->is_boolean()) {
      if (!last) return std::nullopt;
      found.reset();
      continue;
    }
    found = t->get<double>();
    if (!last) return found;
  }
  return found;
}

}  // namespace

std::optional<double> job_duration(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto status = item.find("status");
  if (status == item.end() || !status->is_object()) return std::nullopt;
  if (status->value("completed", false) != true || status->value("status_str", "") != "success") return std::nullopt;
  const auto messages = status->find("messages");
  if (messages == status->end() || !messages->is_array()) return std::nullopt;
  const auto start = stamp(*messages, "execution_start", false);
  const auto end = stamp(*messages, "execution_success", true);
  if (!start || !end) return std::nullopt;
  const double span = *end - *start;
  if (!(span >= 0) || span > kLongestJobMs) return std::nullopt;
  return std::round(span) / 1000.0;
}

void save_generation_times(const std::filesystem::path& output, const nlohmann::json& images, double seconds) {
  static const std::regex library_name("Quorvel_[A-Za-z0-9_-]+\\.png");
  std::lock_guard guard(times_lock());
  const std::filesystem::path file = output / kGenerationTimesFile;
  StrictReadMessages messages;
  messages.busy = "生成耗时记录正被其他程序占用";
  messages.unreadable = "无法读取生成耗时记录";
  messages.damaged = "生成耗时记录已损坏";
  messages.not_object = "生成耗时记录格式无效";
  nlohmann::json times = read_json_file(file, true, messages).value_or(nlohmann::json::object());
  bool changed = false;
  for (const auto& image : images) {
    if (!image.is_object()) continue;
    const std::string name = image.value("filename", "");
    if (!std::regex_match(name, library_name) || image.value("subfolder", "") != "" ||
        image.value("type", "output") != "output") {
      continue;
    }
    struct stat st {};
    if (::lstat((output / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    const nlohmann::json entry = {
        {"seconds", seconds}, {"size", static_cast<long long>(st.st_size)}, {"mtime_ns", mtime_ns}};
    if (times.value(name, nlohmann::json()) != entry) {
      times[name] = entry;
      changed = true;
    }
  }
  if (changed) write_json_atomic(file, times, -1);
}

}  // namespace quorvel::backend::jobs
