// JSON file reads and writes of the engine bridge. Stand-in until the shared
// backend helpers land: then these forward to them (atomic write with retries,
// tolerant and strict reads).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::backend::engine {

// Strict-read messages of one file: what the user is told when a read before a change fails.
struct StrictReadMessages {
  std::string busy;        // another program holds the file
  std::string unreadable;  // any other read error
  std::string damaged;     // not valid JSON
  std::string not_object;  // valid JSON, but not an object
};

// The file's JSON object; nothing when missing. Non-strict (no messages): every
// failure is nothing. Strict: failures raise ValidationError with the messages.
std::optional<nlohmann::ordered_json> read_json_object(const std::filesystem::path& path,
                                                       const StrictReadMessages* strict = nullptr);

// Writes the JSON atomically (folder created, UTF-8, indented 2, synced).
void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value);

// Writes text atomically (folder created, synced). Throws std::filesystem::filesystem_error.
void write_text_file(const std::filesystem::path& path, const std::string& text);

}  // namespace quorvel::backend::engine
