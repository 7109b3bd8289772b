/*
 * Finalises a finished engine job once: a per-job Finalisation record in a shared map makes the
 * first caller run output post-processing and record the generation time, while later callers for
 * the same job wait on the condition variable and then receive the stored result. If that work
 * throws, the record is put back to not running, so the next caller tries again. The background
 * thread polls the engine history until the item reports completed, then calls finalize, and is
 * counted in threads_ while it lives. Records past kRememberedJobs are forgotten oldest first.
 */
#include "backend/jobs/job_finish.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "backend/library/generation_times.h"
#include "backend/engine/engine_client.h"
#include "backend/jobs/output_postprocess.h"

namespace quorvel::backend::jobs {
namespace {

// Remembered finalised jobs; older ones are forgotten (a repeat is harmless, only wasted work).
constexpr std::size_t kRememberedJobs = 2000;
// Time limit handed to each history request the finished-job thread makes.
constexpr auto kFinishHistoryLimit = std::chrono::milliseconds(5000);

struct Finalisation {
  bool running = false;  // a caller is post-processing; later callers wait for it
  bool done = false;
  std::optional<double> seconds;
};

bool completed(const nlohmann::json& item) {
  return item.is_object() && item.contains("status") && item["status"].is_object() &&
         item["status"].value("completed", false) == true;
}

}  // namespace

struct FinishedJobs::State {
  std::mutex lock;
  std::condition_variable changed;  // a finalisation ended (done or given up)
  std::map<std::string, std::shared_ptr<Finalisation>> jobs;
  std::deque<std::string> order;

  // Answers the job's existing record or creates one; creating can evict the oldest record, but a
  // caller still holding it keeps it alive through its shared_ptr.
  std::shared_ptr<Finalisation> record_for(const std::string& job) {
    auto it = jobs.find(job);
    if (it != jobs.end()) return it->second;
    auto record = std::make_shared<Finalisation>();
    jobs.emplace(job, record);
    order.push_back(job);
    while (order.size() > kRememberedJobs) {
      jobs.erase(order.front());
      order.pop_front();
    }
    return record;
  }
};

FinishedJobs::FinishedJobs() : state_(std::make_unique<State>()) {}
FinishedJobs::~FinishedJobs() = default;

std::optional<double> FinishedJobs::finalize(const std::string& job, const nlohmann::json& item) {
  State& s = *state_;
  std::shared_ptr<Finalisation> record;
  {
    std::unique_lock guard(s.lock);
    record = s.record_for(job);
    // The wait releases the lock; the post-processing below runs without it.
    s.changed.wait(guard, [&] { return !record->running; });
    // Once a record is done, every later caller gets the stored seconds (possibly empty) without
    // repeating the work.
    if (record->done) return record->seconds;
    record->running = true;
  }
  std::optional<double> seconds;
  try {
    const auto output = active_output_folder();
    apply_transparent_outputs(item, output);
    seconds = assets::record_generation_time(output, item, job_output_images(item));
  } catch (...) {
    {
      // Released but not marked done, so a waiting caller wakes, finds done still false and runs
      // the work itself; the exception then goes on to this caller.
      std::lock_guard guard(s.lock);
      record->running = false;
    }
    s.changed.notify_all();
    throw;
  }
  {
    std::lock_guard guard(s.lock);
    record->seconds = seconds;
    record->done = true;
    record->running = false;
  }
  s.changed.notify_all();
  return seconds;
}

void start_finished_job_thread(std::shared_ptr<FinishedJobs> finished, const std::string& job) {
  // Counted before the thread exists and decremented as its last step, so running_threads never
  // reads zero while it runs.
  ++finished->threads_;
  std::thread([finished, job] {
    try {
      // At most kFinishAttempts (20) tries with kFinishPause (500 ms) between them, about ten
      // seconds in all.
      for (int attempt = 0; attempt < kFinishAttempts; ++attempt) {
        try {
          const auto reply = engine::engine_client()->history(job, kFinishHistoryLimit);
          const auto item = reply.is_object() ? reply.find(job) : reply.end();
          if (reply.is_object() && item != reply.end() && completed(*item)) {
            // A std::exception from finalize is caught by the inner handler and retried after the
            // pause; anything else reaches the outer handler and ends the thread.
            finished->finalize(job, *item);
            break;
          }
        } catch (const std::exception&) {
          // The engine may be busy writing the entry; try again shortly.
        }
        std::this_thread::sleep_for(kFinishPause);
      }
    } catch (...) {
    }
    --finished->threads_;
  }).detach();
}

}  // namespace quorvel::backend::jobs
