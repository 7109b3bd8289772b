/*
 * Tests watch_progress, which follows a job's engine socket and publishes its progress in the
 * registry. The StandinJobs tests submit graphs to a scripted engine and poll
 * registry().public_progress until the job ends, checking the stages seen and that a dropped
 * socket is reopened. ClosingEngine stands in for the engine client with a socket that closes at
 * once. This lets the last test count reopenings depending on whether the engine's queue still
 * lists the job.
 */
#include "backend/jobs/progress_watcher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "jobs_fixture.h"

namespace quorvel::backend::jobs {
namespace {

using testing::create_request;
using testing::eventually;
using testing::final_status;
using testing::route_request;
using testing::StandinJobs;
namespace fs = std::filesystem;

TEST_F(StandinJobs, StagesFollowTheTemplateNodes) {
  // 3 samples, 905 decodes, 9002 upscales (progress of a node that is not a sampler), 479 finishes.
  nlohmann::json graph = sampler_graph({"3"}, 4, "479");
  graph["9002"] = {{"class_type", "UltimateSDUpscale"}, {"inputs", {{"image", {"905", 0}}, {"steps", 6}}}};
  // Node 479 now reads from 9002, which places the upscale between decoding and finishing.
  graph["479"]["inputs"]["images"] = {"9002", 0};
  const JobSubmission submitted = submit_job(service, create_request(graph));
  ASSERT_EQ(submitted.outcome, JobSubmission::Outcome::Submitted);
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually("the job to succeed", [&] {
    const auto p = registry().public_progress(submitted.job);
    const std::string stage = p ? p->value("stage", "") : "";
    // A stage is recorded only when it changes, so each run of equal stages appears once.
    if (!stage.empty() && (seen.empty() || seen.back() != stage)) seen.push_back(stage);
    if (stage == "upscaling") {
      EXPECT_TRUE((*p)["value"].is_null());
    }
    return job_status(service, submitted.job)["status"] == "success";
  }));
  const std::vector<std::string> order = {"sampling", "upscaling"};
  // std::search requires sampling to be directly followed by upscaling.
  auto it = std::search(seen.begin(), seen.end(), order.begin(), order.end());
  EXPECT_NE(it, seen.end()) << nlohmann::json(seen).dump();
}

TEST_F(StandinJobs, ADroppedSocketIsFollowedAgain) {
  script({{"drop_ws", 2}, {"step_delay", 0.3}});
  const JobSubmission submitted = submit_job(service, create_request(sampler_graph({"3"}, 6)));
  ASSERT_EQ(submitted.outcome, JobSubmission::Outcome::Submitted);
  std::optional<nlohmann::json> last;
  // Progress after the drop arrives too.
  ASSERT_TRUE(eventually("the progress value 6 after the dropped socket", [&] {
    last = registry().public_progress(submitted.job);
    return last && last->value("value", nlohmann::json()) == 6;
  }));
  // At least two socket requests show that a new socket was opened after the drop.
  EXPECT_GE(requests()["GET /ws"].get<int>(), 2);
  EXPECT_EQ(final_status(service, submitted.job)["status"], "success");
}

// An engine whose socket closes at once; its queue lists the job as running or not.
class ClosingEngine : public engine::EngineClient {
 public:
  ClosingEngine(std::string job, bool queued) : job_(std::move(job)), queued_(queued) {}
  engine::EngineResponse send(const engine::EngineRequest& request) override {
    if (request.target == "/queue") {
      // A running entry is the pair [1, job id], so the job appears in queue_running only when
      // queued_ is true.
      const nlohmann::json running =
          queued_ ? nlohmann::json::array({nlohmann::json::array({1, job_})}) : nlohmann::json::array();
      return {200, nlohmann::json{{"queue_running", running}, {"queue_pending", nlohmann::json::array()}}.dump()};
    }
    return {200, "{}"};
  }
  std::unique_ptr<engine::EngineSocket> open_socket(const std::string&, std::chrono::milliseconds) override {
    struct Closing : engine::EngineSocket {
      engine::SocketMessage receive(std::chrono::milliseconds) override {
        return {engine::SocketMessage::Kind::Closed, {}};
      }
      void close() override {}
    };
    // Counted on each open, before the first receive reports the socket closed.
    ++opens;
    return std::make_unique<Closing>();
  }
  std::atomic<int> opens{0};

 private:
  std::string job_;
  bool queued_;
};

TEST(ProgressWatcher, ReconnectsAtMostFiveTimesAndOnlyWhileTheEngineHasTheJob) {
  JobRegistry registry;
  const auto finished = std::make_shared<FinishedJobs>();
  for (const bool queued : {true, false}) {
    const std::string job = new_uuid();
    registry.register_progress(job);
    auto engine_double = std::make_shared<ClosingEngine>(job, queued);
    engine::set_engine_client(engine_double);
    const auto ready = std::make_shared<Event>();
    // The counts below are checked as soon as the call returns, with ready already set.
    watch_progress(registry, finished, job, "client", ready);
    EXPECT_TRUE(ready->is_set());
    // While the queue lists the job, the socket is opened once plus kMaxReconnects retries;
    // otherwise only once.
    EXPECT_EQ(engine_double->opens, queued ? 1 + kMaxReconnects : 1);
    EXPECT_EQ(registry.public_progress(job)->at("connected"), false);
  }
  // Clearing the engine client keeps this double out of later tests.
  engine::set_engine_client(nullptr);
}

}  // namespace
}  // namespace quorvel::backend::jobs
