#include "backend/jobs/progress_watcher.h"

#include <gtest/gtest.h>

#include "jobs_fixture.h"

namespace quorvel::backend::jobs {
namespace {

using testing::create_request;
using testing::final_status;
using testing::route_request;
using testing::StandinJobs;
namespace fs = std::filesystem;

TEST_F(StandinJobs, StagesFollowTheTemplateNodes) {
  // 3 samples, 9002 upscales (progress of a node that is not a sampler), 479 finishes.
  nlohmann::json graph = sampler_graph({"3"}, 4, "479");
  graph["9002"] = {{"class_type", "UltimateSDUpscale"}, {"inputs", {{"image", {"3", 0}}, {"steps", 6}}}};
  graph["479"]["inputs"]["images"] = {"9002", 0};
  const JobSubmission submitted = submit_job(create_request(graph));
  ASSERT_EQ(submitted.outcome, JobSubmission::Outcome::Submitted);
  std::vector<std::string> seen;
  engine::testing::eventually([&] {
    const auto p = public_progress(submitted.job);
    const std::string stage = p ? p->value("stage", "") : "";
    if (!stage.empty() && (seen.empty() || seen.back() != stage)) seen.push_back(stage);
    if (stage == "upscaling") {
      EXPECT_TRUE((*p)["value"].is_null());
    }
    return job_status(submitted.job)["status"] == "success";
  });
  const std::vector<std::string> order = {"sampling", "upscaling"};
  auto it = std::search(seen.begin(), seen.end(), order.begin(), order.end());
  EXPECT_NE(it, seen.end()) << nlohmann::json(seen).dump();
}

TEST_F(StandinJobs, ADroppedSocketIsFollowedAgain) {
  script({{"drop_ws", 2}, {"step_delay", 0.3}});
  const JobSubmission submitted = submit_job(create_request(sampler_graph({"3"}, 6)));
  ASSERT_EQ(submitted.outcome, JobSubmission::Outcome::Submitted);
  std::optional<nlohmann::json> last;
  engine::testing::eventually([&] {
    last = public_progress(submitted.job);
    return last && last->value("value", nlohmann::json()) == 6;
  });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value("value", nlohmann::json()), 6);  // progress after the drop arrived too
  EXPECT_GE(requests()["GET /ws"].get<int>(), 2);
  EXPECT_EQ(final_status(submitted.job)["status"], "success");
}

}  // namespace
}  // namespace quorvel::backend::jobs
