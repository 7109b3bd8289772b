// Crash-safe writes of backend files with retries against sharing violations, and the
// tolerant / strict reads of JSON files that precede them.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/file_text.h"
#include "common/retry.h"
#include "platform/file.h"

namespace quorvel::backend {

inline constexpr int kReplaceAttempts = 15;  // writers of settings-like files
inline constexpr int kReadAttempts = 8;      // reads before a change

using Sleeper = RetrySleep;

// Pause after the n-th failed replace (n from 0): min(0.15 s, 0.02 s × 1.35^n).
std::chrono::microseconds replace_retry_delay(int failed_attempt);
// Pause after the n-th failed read (n from 0): min(0.12 s, 0.015 s × 1.4^n).
std::chrono::microseconds read_retry_delay(int failed_attempt);

// True for the errors that may mean "another program holds the file": EACCES and EPERM.
bool is_permission_error(const std::error_code& ec);

// Runs `attempt` until it succeeds, fails with another error, or `attempts` permission
// failures happened; sleeps `delay(n)` after the n-th failure. Returns the last error.
std::error_code retry_on_permission_error(const std::function<std::error_code()>& attempt, int attempts,
                                          std::chrono::microseconds (*delay)(int),
                                          const Sleeper& sleep = {});

struct AtomicWriteOptions {
  int attempts = kReplaceAttempts;  // only where permission errors may pass (see platform/files.h)
  bool sync = true;    // fsync the file and its folder (cache files skip it)
  platform::FileMode mode = 0644;  // secret files use 0600
  Sleeper sleep = {};  // the pause between attempts (tests count them); empty: sleep
};

// Temporary files of killed writers older than this are removed at start.
inline constexpr std::chrono::seconds kStaleTempAge{60};

// Creates the target's folder, then writes through a temporary file in that folder renamed
// over the target; the target keeps its old content on failure.
std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view data,
                                  const AtomicWriteOptions& options = {});

// As write_file_atomic for a JSON value (UTF-8, no ASCII escaping; `indent` < 0 is compact,
// optional trailing newline); throws std::filesystem::filesystem_error on failure.
void write_json_atomic(const std::filesystem::path& target, const nlohmann::json& value, int indent = 2,
                       const AtomicWriteOptions& options = {}, bool trailing_newline = false);

// Chinese messages of a strict read; the defaults are those of settings.json.
struct StrictReadMessages {
  std::string busy = "配置文件正被其他程序占用，请稍后重试";
  std::string unreadable = "无法读取现有配置文件，请稍后重试";
  std::string damaged = "配置文件内容已损坏，无法安全更新，请先检查配置文件";
  std::string not_object = "配置文件格式无效，无法安全更新";
  bool non_object_is_empty = false;  // a top level other than an object starts from {}
};

// The JSON object of a file. A missing file gives nothing in both modes. Otherwise a failure
// gives nothing, or with `strict` (the read before a change) throws ValidationError with the
// matching message, so a damaged file is never overwritten with defaults. A file larger than
// `cap` is damaged, like invalid text, and is not read: the default suits settings and records;
// files that grow with the user's work pass their own.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path, bool strict = false,
                                             const StrictReadMessages& messages = {},
                                             std::uintmax_t cap = kSettingsFileCap);

}  // namespace quorvel::backend
