#include "backend/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <thread>

#include "backend/errors.h"
#include "common/retry.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "common/json_read.h"

namespace quorvel::backend {
namespace fs = std::filesystem;

namespace {

std::chrono::microseconds seconds(double s) {
  return std::chrono::microseconds(static_cast<long long>(std::llround(s * 1e6)));
}

}  // namespace

std::chrono::microseconds replace_retry_delay(int n) { return seconds(std::min(0.15, 0.02 * std::pow(1.35, n))); }

std::chrono::microseconds read_retry_delay(int n) { return seconds(std::min(0.12, 0.015 * std::pow(1.4, n))); }

bool is_permission_error(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::error_code retry_on_permission_error(const std::function<std::error_code()>& attempt, int attempts,
                                          std::chrono::microseconds (*delay)(int), const Sleeper& sleep) {
  return retry(attempts, delay, [](const std::error_code& ec) { return is_permission_error(ec); }, attempt, sleep);
}

std::error_code write_file_atomic(const fs::path& target, std::string_view data, const AtomicWriteOptions& options) {
  std::error_code ec;
  if (target.has_parent_path()) {
    // Every level made here is private: these are the backend's configuration, cache and data.
    ec = platform::create_private_dirs(target.parent_path());
    if (ec) return ec;
  }
  const platform::WriteOptions write{.sync = options.sync, .mode = options.mode};
  // Where a permission error is permanent (Linux), retrying only delays the failure.
  const int attempts = platform::permission_errors_may_pass() ? options.attempts : 1;
  return retry_on_permission_error([&] { return platform::atomic_write(target, data, write); }, attempts,
                                   replace_retry_delay, options.sleep);
}

void write_json_atomic(const fs::path& target, const nlohmann::json& value, int indent,
                       const AtomicWriteOptions& options, bool trailing_newline) {
  std::string text = value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
  if (trailing_newline) text += '\n';
  if (const std::error_code ec = write_file_atomic(target, text, options)) {
    throw fs::filesystem_error("atomic write", target, ec);
  }
}

std::optional<nlohmann::json> read_json_file(const fs::path& path, bool strict, const StrictReadMessages& messages,
                                             std::uintmax_t cap) {
  std::string text;
  const std::optional<SmallFileError> failure =
      retry(platform::permission_errors_may_pass() ? kReadAttempts : 1, read_retry_delay,
            [](const std::optional<SmallFileError>& f) { return f == SmallFileError::Denied; },
            [&] { return read_small_file(path, cap, text); });
  if (failure == SmallFileError::Missing) return std::nullopt;
  if (failure && failure != SmallFileError::TooLarge) {
    if (!strict) return std::nullopt;
    throw ValidationError(failure == SmallFileError::Denied ? messages.busy : messages.unreadable);
  }
  // Larger than any real one: damaged, as invalid text is.
  nlohmann::json value = failure ? nlohmann::json(nlohmann::json::value_t::discarded) : read_json(text);
  if (value.is_discarded()) {
    if (!strict) return std::nullopt;
    throw ValidationError(messages.damaged);
  }
  if (!value.is_object()) {
    if (strict && messages.non_object_is_empty) return nlohmann::json::object();
    if (!strict) return std::nullopt;
    throw ValidationError(messages.not_object);
  }
  return value;
}

}  // namespace quorvel::backend
