// The work done once a job finished in the engine: output post-processing, then the
// generation time. It runs once per job however often the status is read, and a thread
// follows the history for jobs whose success event came before their history entry.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvel::backend::jobs {

using namespace std::chrono_literals;

// Attempts and pause of the finished-job thread.
inline constexpr int kFinishAttempts = 20;
inline constexpr auto kFinishPause = 500ms;

// Post-processes the job's outputs and saves its generation time, the first time only;
// answers the generation time (or nothing). Callers for the same job wait for the first.
std::optional<double> finalize_finished_job(const std::string& job, const nlohmann::json& item);

// Starts the finished-job thread: asks the history up to kFinishAttempts times until the
// item is completed, then finalises it.
void start_finished_job_thread(const std::string& job);

// Finished-job threads still running (tests wait for none).
int finished_job_threads();

// Forgets which jobs were finalised (tests).
void reset_finished_jobs_for_tests();

}  // namespace quorvel::backend::jobs
