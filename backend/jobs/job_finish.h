// The work done once a job finished in the engine: output post-processing, then the
// generation time. It runs once per job however often the status is read, and a thread
// follows the history for jobs whose success event came before their history entry.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quorvel::backend::jobs {

using namespace std::chrono_literals;

// Attempts and pause of the finished-job thread.
inline constexpr int kFinishAttempts = 20;
inline constexpr auto kFinishPause = 500ms;

// The finisher's records of one service: which jobs were finalised (and their generation
// time) and its running threads. The service makes one (`ServiceContext::finished_jobs`);
// finisher and watcher threads hold it by shared_ptr. Its lock is held only to read or
// change a record, never across the post-processing.
class FinishedJobs {
 public:
  FinishedJobs();
  ~FinishedJobs();
  FinishedJobs(const FinishedJobs&) = delete;
  FinishedJobs& operator=(const FinishedJobs&) = delete;

  // Post-processes the job's outputs and saves its generation time, the first time only;
  // answers the generation time (or nothing). Callers for the same job wait for the first.
  std::optional<double> finalize(const std::string& job, const nlohmann::json& item);

  // Finished-job threads still running (tests wait for none).
  int running_threads() const { return threads_.load(); }

 private:
  friend void start_finished_job_thread(std::shared_ptr<FinishedJobs> finished, const std::string& job);
  struct State;
  std::unique_ptr<State> state_;
  std::atomic<int> threads_{0};
};

// Starts the finished-job thread: asks the history up to kFinishAttempts times until the
// item is completed, then finalises it. The thread holds `finished`.
void start_finished_job_thread(std::shared_ptr<FinishedJobs> finished, const std::string& job);

}  // namespace quorvel::backend::jobs
