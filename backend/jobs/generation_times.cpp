#include "backend/jobs/generation_times.h"

#include "backend/assets/generation_times.h"

namespace quorvel::backend::jobs {

// The asset library owns the times file, its lock and its rules; the finisher goes through it.

std::optional<double> job_duration(const nlohmann::json& item) { return assets::generation_duration(item); }

void save_generation_times(const std::filesystem::path& output, const nlohmann::json& images, double seconds) {
  assets::save_generation_times(output, images, seconds);
}

}  // namespace quorvel::backend::jobs
