// The engine's log: comfy-runtime.log with its start line and size rotation, and the log as
// the settings page shows it (the live log from the engine, else the file's tail, cleaned of
// terminal codes and mojibake).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::backend::engine {

inline constexpr const char* kEngineLogFile = "comfy-runtime.log";
// The engine log is rotated before a start once it is this large; one older copy is kept.
inline constexpr std::uintmax_t kEngineLogRotateSize = 10ull * 1024 * 1024;

// Rotates a large engine log, appends the empty line and the start line; returns the log's path.
std::filesystem::path begin_engine_log(const std::filesystem::path& config_dir);

// Removes ANSI sequences and control characters, repairs progress bars that were
// decoded with the GBK code page, and turns carriage returns into line feeds.
std::string clean_log(std::string_view text);

// {source: "live" | "previous" | "unavailable", text}.
nlohmann::ordered_json recent_logs(const std::filesystem::path& config_dir);

}  // namespace quorvel::backend::engine
