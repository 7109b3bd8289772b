// One model file's transfer: the sources in order with their attempts, ranged downloads of
// four segments with a meta file, single streams resumed by offset, the size and SHA-256
// check, the no-replace rename and the companion files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/models/model_sources.h"

namespace quorvel::backend::models {

struct TransferSettings {
  std::string name;  // the model's name, for messages
  HostClasses hosts;
  std::vector<std::chrono::milliseconds> retry_delays;
  std::chrono::milliseconds connect{30'000}, no_data{30'000}, probe{20'000};
  std::string extra_ca_file;
};

struct TransferHooks {
  std::function<bool()> cancelled = [] { return false; };
  std::function<void(const std::string& label)> on_source = [](const std::string&) {};
  // Bytes of the file so far; the expected total when it became known.
  std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)> on_progress =
      [](std::uint64_t, std::optional<std::uint64_t>) {};
  std::function<void(int percent)> on_verify = [](int) {};
};

// The task was cancelled (or the service stops).
struct TransferCancelled : std::runtime_error {
  TransferCancelled() : std::runtime_error("已取消") {}
};
// The task failed with this text for the user.
struct TransferFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Downloads, checks and places the model at `target`, then its missing companions. Returns
// the file's size. Throws TransferCancelled or TransferFailed.
std::uint64_t transfer_model(const std::filesystem::path& target, const SourceFacts& facts,
                             const TransferSettings& settings, const TransferHooks& hooks);

// Where a transfer to `target` keeps its partial file, and the meta file of its segments.
std::string partial_download_path(const std::filesystem::path& target);
std::string download_meta_path(const std::filesystem::path& target);

// The size of the regular file at `path` (a link followed); nothing for anything else.
std::optional<std::uint64_t> regular_file_size(const std::filesystem::path& path);

// Moves `from` onto `to` unless `to` exists (renameat2 without replace); false when it exists.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorvel::backend::models
