// Work on a finished job's output files: the opaque RGBA to RGB rewrite and the transparent
// cut-out, serialised by one lock so a file is never processed twice at once.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

namespace quorvel::backend::jobs {

// The `images` list of the first output-priority node present in the history item's
// outputs, else an empty list.
nlohmann::json job_output_images(const nlohmann::json& item);

// The engine's output folder in use (empty when unknown).
std::filesystem::path active_output_folder();

// Whether the background-removal model can run (its file is where it is looked for).
bool background_removal_available();

// Post-processes the output images that the history item names, inside `output` only.
// Failures are printed per file and never thrown.
void apply_transparent_outputs(const nlohmann::json& item, const std::filesystem::path& output);

}  // namespace quorvel::backend::jobs
