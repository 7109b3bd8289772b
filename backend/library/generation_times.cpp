#include "backend/library/generation_times.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "backend/library/history_store.h"
#include "backend/atomic_file.h"
#include "backend/errors.h"

namespace quorvel::backend::assets {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr double kMaxSpanMs = 7.0 * 24 * 3600 * 1000;
// Some 100 bytes per picture of the output folder: millions of pictures fit.
constexpr std::uintmax_t kTimesFileCap = std::uintmax_t{256} << 20;

std::recursive_mutex& times_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// The timestamp of a message [type, {timestamp}], when it is a real number.
std::optional<double> timestamp_of(const json& message) {
  if (!message.is_array() || message.size() < 2 || !message[1].is_object()) return std::nullopt;
  const auto it = message[1].find("timestamp");
  if (it == message[1].end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

}  // namespace

std::optional<double> generation_duration(const json& item) {
  if (!item.is_object()) return std::nullopt;
  const auto status = item.find("status");
  if (status == item.end() || !status->is_object()) return std::nullopt;
  const auto completed = status->find("completed");
  const auto text = status->find("status_str");
  if (completed == status->end() || !completed->is_boolean() || !completed->get<bool>()) return std::nullopt;
  if (text == status->end() || !text->is_string() || text->get<std::string>() != "success") return std::nullopt;
  const auto messages = status->find("messages");
  if (messages == status->end() || !messages->is_array()) return std::nullopt;
  std::optional<double> start, end;
  bool start_seen = false;
  for (const json& message : *messages) {
    if (!message.is_array() || message.empty() || !message[0].is_string()) continue;
    const std::string& type = message[0].get_ref<const std::string&>();
    if (type == "execution_start" && !start_seen) {
      start_seen = true;
      start = timestamp_of(message);
    } else if (type == "execution_success") {
      end = timestamp_of(message);
    }
  }
  if (!start || !end) return std::nullopt;
  const double span = *end - *start;
  if (span < 0 || span > kMaxSpanMs) return std::nullopt;
  return std::round(span) / 1000.0;  // milliseconds to seconds with 3 decimals
}

void save_generation_times(const fs::path& output, const json& images, std::optional<double> seconds) {
  if (!seconds) return;
  std::lock_guard lock(times_lock());
  const fs::path root = root_dir(output);
  const fs::path path = root / std::string(kGenerationTimesFile);
  StrictReadMessages messages;
  messages.busy = "生成耗时记录正被其他程序占用";
  messages.unreadable = "无法读取生成耗时记录";
  messages.damaged = "生成耗时记录已损坏";
  messages.not_object = "生成耗时记录格式无效";
  if (const auto status = status_nofollow(path); status && (status->link || !status->regular)) {
    throw ValidationError("生成耗时记录格式无效");
  }
  json records = read_json_file(path, true, messages, kTimesFileCap).value_or(json::object());
  bool changed = false;
  if (images.is_array()) {
    for (const json& image : images) {
      if (!image.is_object()) continue;
      const auto name = image.find("filename");
      const auto subfolder = image.find("subfolder");
      const auto type = image.find("type");
      if (name == image.end() || !name->is_string() || !is_library_name(name->get<std::string>())) continue;
      if (subfolder != image.end() && !(subfolder->is_string() && subfolder->get<std::string>().empty())) continue;
      if (type == image.end() || !type->is_string() || type->get<std::string>() != "output") continue;
      const auto status = status_nofollow(root / name->get<std::string>());
      if (!status || !status->regular) continue;
      json entry = {{"seconds", *seconds}, {"size", status->size}, {"mtime_ns", status->mtime_ns}};
      json& slot = records[name->get<std::string>()];
      if (slot != entry) {
        slot = std::move(entry);
        changed = true;
      }
    }
  }
  if (changed) replace_through_temp(path, ".quorvel-times-", records.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<double> record_generation_time(const fs::path& output, const json& history_item,
                                             const json& images) noexcept {
  const auto seconds = generation_duration(history_item);
  if (!seconds || output.empty()) return seconds;
  try {
    save_generation_times(output, images, seconds);
  } catch (const std::exception& e) {
    const std::string line = std::string("保存生成耗时失败: ") + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
  }
  return seconds;
}

json read_generation_times(const fs::path& output) {
  try {
    std::lock_guard lock(times_lock());
    const fs::path path = output / std::string(kGenerationTimesFile);
    if (const auto status = status_nofollow(path); !status || status->link || !status->regular) return json::object();
    return read_json_file(path, false, {}, kTimesFileCap).value_or(json::object());
  } catch (...) {
    return json::object();
  }
}

std::optional<double> generation_time_for_file(const json& records, std::string_view name, const FileStatus& status) {
  if (!records.is_object()) return std::nullopt;
  const auto it = records.find(std::string(name));
  if (it == records.end() || !it->is_object()) return std::nullopt;
  const auto seconds = it->find("seconds");
  const auto size = it->find("size");
  const auto mtime = it->find("mtime_ns");
  if (seconds == it->end() || size == it->end() || mtime == it->end()) return std::nullopt;
  if (!seconds->is_number() || !size->is_number_integer() || !mtime->is_number_integer()) return std::nullopt;
  if (size->get<std::uint64_t>() != status.size || mtime->get<std::int64_t>() != status.mtime_ns) return std::nullopt;
  const double value = seconds->get<double>();
  if (!std::isfinite(value) || value < 0 || value > kMaxGenerationSeconds) return std::nullopt;
  return value;
}

}  // namespace quorvel::backend::assets
