#include "backend/jobs/job_finish.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "backend/library/generation_times.h"
#include "backend/engine/engine_client.h"
#include "backend/jobs/output_postprocess.h"

namespace quorvel::backend::jobs {
namespace {

// Remembered finalised jobs; older ones are forgotten (a repeat is harmless, only wasted work).
constexpr std::size_t kRememberedJobs = 2000;
constexpr auto kFinishHistoryLimit = std::chrono::milliseconds(5000);

struct Finalisation {
  std::mutex lock;  // held while the first caller works; later callers wait for it
  bool done = false;
  std::optional<double> seconds;
};

struct Finalised {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<Finalisation>> jobs;
  std::deque<std::string> order;
};

Finalised& finalised() {
  static auto* instance = new Finalised;  // outlives detached finisher threads
  return *instance;
}

std::atomic<int> running_threads{0};

std::shared_ptr<Finalisation> finalisation_for(const std::string& job) {
  Finalised& f = finalised();
  std::lock_guard guard(f.lock);
  auto it = f.jobs.find(job);
  if (it != f.jobs.end()) return it->second;
  auto state = std::make_shared<Finalisation>();
  f.jobs.emplace(job, state);
  f.order.push_back(job);
  while (f.order.size() > kRememberedJobs) {
    f.jobs.erase(f.order.front());
    f.order.pop_front();
  }
  return state;
}

bool completed(const nlohmann::json& item) {
  return item.is_object() && item.contains("status") && item["status"].is_object() &&
         item["status"].value("completed", false) == true;
}

}  // namespace

std::optional<double> finalize_finished_job(const std::string& job, const nlohmann::json& item) {
  auto state = finalisation_for(job);
  std::lock_guard guard(state->lock);
  if (state->done) return state->seconds;
  const auto output = active_output_folder();
  apply_transparent_outputs(item, output);
  state->seconds = assets::record_generation_time(output, item, job_output_images(item));
  state->done = true;
  return state->seconds;
}

void start_finished_job_thread(const std::string& job) {
  ++running_threads;
  std::thread([job] {
    try {
      for (int attempt = 0; attempt < kFinishAttempts; ++attempt) {
        try {
          const auto reply = engine::engine_client()->history(job, kFinishHistoryLimit);
          const auto item = reply.is_object() ? reply.find(job) : reply.end();
          if (reply.is_object() && item != reply.end() && completed(*item)) {
            finalize_finished_job(job, *item);
            break;
          }
        } catch (const std::exception&) {
          // The engine may be busy writing the entry; try again shortly.
        }
        std::this_thread::sleep_for(kFinishPause);
      }
    } catch (...) {
    }
    --running_threads;
  }).detach();
}

int finished_job_threads() { return running_threads.load(); }

void reset_finished_jobs_for_tests() {
  Finalised& f = finalised();
  std::lock_guard guard(f.lock);
  f.jobs.clear();
  f.order.clear();
}

}  // namespace quorvel::backend::jobs
