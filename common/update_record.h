// The staged program update as both sides see it: the record `pending-update.json` the backend
// writes after a verified download and the shell reads before it applies it, the names of the
// staged files, the program version forms and the check that a file is a program this
// platform runs.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {

inline constexpr std::string_view kPendingRecord = "pending-update.json";
inline constexpr std::string_view kStagedPrefix = "quorvel-update-";

using VersionTriple = std::array<std::uint64_t, 3>;

// The release version form: three parts joined by ".", each 0 or 1 to 9 digits without a
// leading zero. Nothing else (no blanks, no "v").
std::optional<VersionTriple> parse_program_version(std::string_view text);

// The looser reading used against the installed site: trimmed, leading "v"/"V" dropped,
// exactly three "."-separated unsigned numbers.
std::optional<VersionTriple> read_version_loosely(std::string_view text);

// True when the first bytes are those of a program this platform runs (ELF on Linux).
bool is_program_head(std::string_view head);

// The record's fields.
struct PendingUpdate {
  int format = 1;
  std::string version;
  std::string previous;
  std::string exe_path;  // absolute, inside the update folder
  std::string sha256;    // lower-case hex
  std::uint64_t size = 0;
  std::string prepared_at;  // local time, ISO 8601 to the second, no zone

  nlohmann::ordered_json to_json() const;
};

// The record's file content: JSON indented 2, a trailing line feed.
std::string pending_record_text(const PendingUpdate& record);

// The record as read from an update folder.
struct PendingRead {
  enum class Status { ok, missing, damaged } status = Status::missing;  // missing: absent or unreadable
  nlohmann::json doc;      // the parsed document (any JSON value) when ok
  PendingUpdate fields;    // texts trimmed, the digest lower-cased, the size 0 unless an unsigned integer
  bool has_version_text = false;  // `version` is a text
};
PendingRead read_pending_update(const std::filesystem::path& update_dir);

}  // namespace quorvel
