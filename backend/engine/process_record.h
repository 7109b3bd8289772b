// Files of the engine in the configuration folder: the process record
// (comfy-process.json), the extra model paths (model-paths.yaml) and the engine
// log (comfy-runtime.log) with its start line and size rotation.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::backend::engine {

inline constexpr const char* kRecordFile = "comfy-process.json";
inline constexpr const char* kModelPathsFile = "model-paths.yaml";
inline constexpr const char* kEngineLogFile = "comfy-runtime.log";
// The engine log is rotated before a start once it is this large; one older copy is kept.
inline constexpr std::uintmax_t kEngineLogRotateSize = 10ull * 1024 * 1024;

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

// True when something accepts connections on the engine port (0.3 s probe).
bool engine_port_occupied();

// The extra model-paths document for a models folder.
nlohmann::ordered_json model_paths_document(const std::string& models_dir);
// Writes model-paths.yaml (JSON text, which the engine's YAML reader accepts); returns its path.
std::filesystem::path write_model_paths(const std::filesystem::path& config_dir, const std::string& models_dir);

// Rotates a large engine log, appends the empty line and the start line; returns the log's path.
std::filesystem::path begin_engine_log(const std::filesystem::path& config_dir);

// Seconds since the epoch, as a float.
double epoch_now();

}  // namespace quorvel::backend::engine
