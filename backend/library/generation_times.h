// How long the engine took for each result image, kept beside the images and shown by the
// library while the image is unchanged.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

#include "backend/library/file_status.h"

namespace quorvel::backend::assets {

inline constexpr std::string_view kGenerationTimesFile = ".quorvel-generation-times.json";
inline constexpr double kMaxGenerationSeconds = 604'800.0;  // 7 days

// Seconds from the first "execution_start" to the last "execution_success" message of a
// successful engine history item, to 3 decimals; nothing otherwise.
std::optional<double> generation_duration(const nlohmann::json& history_item);

// Stores `seconds` for each result image reference ({filename, subfolder, type}) with the
// image's current size and modification time. The file is read strictly first: a damaged file
// is never overwritten (ValidationError). Nothing happens without a duration.
void save_generation_times(const std::filesystem::path& output, const nlohmann::json& images,
                           std::optional<double> seconds);

// Called by the job finisher once a job has succeeded: the duration, saved for `images` when
// there is an output folder. A failure to save is only logged (a missing time only hides the
// figure in the library); the duration is returned either way.
std::optional<double> record_generation_time(const std::filesystem::path& output, const nlohmann::json& history_item,
                                             const nlohmann::json& images) noexcept;

// The stored records; any problem gives {}.
nlohmann::json read_generation_times(const std::filesystem::path& output);

// The stored seconds when the file's size and modification time still match.
std::optional<double> generation_time_for_file(const nlohmann::json& records, std::string_view name,
                                               const FileStatus& status);

}  // namespace quorvel::backend::assets
