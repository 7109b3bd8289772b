// The engine's log as the settings page shows it: the live log from the engine,
// else the tail of comfy-runtime.log, cleaned of terminal codes and mojibake.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::backend::engine {

// Removes ANSI sequences and control characters, repairs progress bars that were
// decoded with the GBK code page, and turns carriage returns into line feeds.
std::string clean_log(std::string_view text);

// {source: "live" | "previous" | "unavailable", text}.
nlohmann::ordered_json recent_logs(const std::filesystem::path& config_dir);

}  // namespace quorvel::backend::engine
