// Files of the engine in the configuration folder: the process record
// (comfy-process.json) and the extra model paths (model-paths.yaml).
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::backend::engine {

inline constexpr const char* kRecordFile = "comfy-process.json";
inline constexpr const char* kModelPathsFile = "model-paths.yaml";

// The record, or an empty object when missing or unreadable.
nlohmann::ordered_json read_record(const std::filesystem::path& config_dir);
// Replaces the record atomically. Throws std::filesystem::filesystem_error.
void write_record(const std::filesystem::path& config_dir, const nlohmann::ordered_json& value);

// The record's pid when it holds a positive integer one, else 0.
long record_pid(const nlohmann::json& record);
// True only when the record's `key` is the JSON value true (a damaged record is never trusted).
bool record_flag(const nlohmann::json& record, const char* key);
// True when the record still names this process (same pid and creation time).
bool record_names(const nlohmann::json& record, long pid, double created);

// The extra model-paths document for a models folder.
nlohmann::ordered_json model_paths_document(const std::string& models_dir);
// Writes model-paths.yaml (JSON text, which the engine's YAML reader accepts); returns its path.
std::filesystem::path write_model_paths(const std::filesystem::path& config_dir, const std::string& models_dir);

// Seconds since the epoch, as a float.
double epoch_now();

}  // namespace quorvel::backend::engine
