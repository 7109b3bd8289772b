// lan-access.json: the switch, the access code, the preferred port and the session hashes.
// Reads for the gate go through a cache keyed by the file's inode, size and modification
// time; a damaged file reads as all defaults (switched off). The read before a change is
// strict, so a damaged file is never overwritten.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file.h"

namespace quorvel::backend::lan {

inline constexpr std::string_view kConfigFileName = "lan-access.json";
inline constexpr std::string_view kBusyMessage = "局域网配置文件正被占用，请稍后重试";
inline constexpr std::string_view kUnreadableMessage = "无法读取现有局域网配置，请稍后重试";
inline constexpr std::string_view kDamagedMessage = "局域网配置文件已损坏，请检查 lan-access.json 后重试";

struct LanAccessConfig {
  bool enabled = false;
  std::string code;  // empty: no code stored
  int port = 8796;
  std::map<std::string, long long> sessions;  // SHA-256 hex of a token -> expiry (epoch seconds)
};

// The read rules applied to a file's object: only true enables, a code of at least 6
// characters, a port from 1024 to 65535, live numeric sessions.
LanAccessConfig config_from_json(const nlohmann::json& object, long long now);

// The live sessions of a raw object (expired and non-numeric entries dropped).
std::map<std::string, long long> live_sessions(const nlohmann::json& object, long long now);

class ConfigFile {
 public:
  explicit ConfigFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // The file as the gate sees it: cached while the file is unchanged; missing or damaged
  // reads as defaults.
  LanAccessConfig read(long long now) const;

  // The raw object before a change; missing or not an object: an empty object. Throws
  // ValidationError with the busy, unreadable or damaged message.
  nlohmann::json read_strict() const;

  // Writes atomically (indented 2, synced, mode 0600); throws std::filesystem::filesystem_error.
  void write(const nlohmann::json& object) const;

 private:
  struct Key {
    std::uint64_t inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Key&) const = default;
  };
  std::filesystem::path path_;
  mutable std::mutex cache_lock_;
  mutable std::optional<Key> cached_key_;
  mutable nlohmann::json cached_object_;  // null when the file was damaged
};

}  // namespace quorvel::backend::lan
