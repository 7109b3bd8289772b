// Generation times of finished jobs, kept beside the outputs in
// `<output>/.quorvel-generation-times.json` as {image name: {seconds, size, mtime_ns}}.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace quorvel::backend::jobs {

inline constexpr const char* kGenerationTimesFile = ".quorvel-generation-times.json";

// Seconds from the first "execution_start" to the last "execution_success" of a successful
// history item (rounded to milliseconds), or nothing.
std::optional<double> job_duration(const nlohmann::json& item);

// Records `seconds` for each image reference (library names in the output folder itself);
// a damaged times file is left alone. Throws std::filesystem::filesystem_error or
// ValidationError when the file cannot be read or written.
void save_generation_times(const std::filesystem::path& output, const nlohmann::json& images, double seconds);

}  // namespace quorvel::backend::jobs
