#include "backend/jobs/job_routes.h"

#include <gtest/gtest.h>

#include "backend/http/router.h"
#include "backend/service_context.h"
#include "jobs_fixture.h"

namespace quorvel::backend::jobs {
namespace {

using testing::create_request;
using testing::final_status;
using testing::route_request;
using testing::StandinJobs;
namespace fs = std::filesystem;

TEST_F(StandinJobs, CancelQueuedRunningAndForeignJobs) {
  script({{"step_delay", 0.3}});
  const JobSubmission running = submit_job(create_request(sampler_graph({"3"}, 20)));
  const JobSubmission queued = submit_job(create_request(sampler_graph({"3"}, 20)));
  ASSERT_EQ(running.outcome, JobSubmission::Outcome::Submitted);
  ASSERT_EQ(queued.outcome, JobSubmission::Outcome::Submitted);
  ASSERT_TRUE(engine::testing::eventually([&] { return job_status(running.job)["status"] == "running"; }));
  EXPECT_EQ(job_status(queued.job)["status"], "queued");

  auto cancel_queued = route_request("POST", "/api/jobs/" + queued.job + "/cancel");
  Response r = handle_job_cancel(cancel_queued);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["cancelled"], true);
  EXPECT_EQ(job_status(queued.job)["status"], "cancelled");
  EXPECT_EQ(public_progress(queued.job)->value("cancel_requested", false), true);

  auto cancel_running = route_request("POST", "/api/jobs/" + running.job + "/cancel");
  EXPECT_EQ(handle_job_cancel(cancel_running).status, 200);
  EXPECT_EQ(final_status(running.job)["status"], "cancelled");

  auto unknown = route_request("POST", "/api/jobs/" + new_uuid() + "/cancel");
  r = handle_job_cancel(unknown);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "未找到本应用的任务");

  // Jobs queued before a restart of the service: ours may be stopped, others not.
  script({{"step_delay", 0.3}});
  const std::string blocker = new_uuid();
  client->submit_prompt({{"prompt", with_model_separator(sampler_graph({"3"}, 20), '/')}, {"prompt_id", blocker}});
  const std::string ours = new_uuid();
  const std::string theirs = new_uuid();
  client->submit_prompt({{"prompt", with_model_separator(sampler_graph({"3"}), '/')},
                         {"prompt_id", ours},
                         {"extra_data", {{"extra_pnginfo", {{kToolSettingsKey, {{"tool", "retouch"}}}}}}}});
  client->submit_prompt({{"prompt", with_model_separator(sampler_graph({"3"}), '/')}, {"prompt_id", theirs}});
  auto foreign = route_request("POST", "/api/jobs/" + theirs + "/cancel");
  EXPECT_EQ(handle_job_cancel(foreign).status, 404);
  auto restored = route_request("POST", "/api/jobs/" + ours + "/cancel");
  EXPECT_EQ(handle_job_cancel(restored).status, 200);
  EXPECT_EQ(job_status(ours)["status"], "cancelled");
  EXPECT_TRUE(queue_holds(client->queue(), theirs, false, true));
  client->cancel_job(blocker);
  client->cancel_job(theirs);
}

TEST_F(StandinJobs, RoutesPassTheirGuardsInTheRouter) {
  ServiceContext service;
  service.site = dir.path();
  service.engine_client = client;
  register_job_routes(service);
  const Router router(dir.path(), service.routes);
  auto send = [&](const std::string& method, const std::string& path, bool origin) {
    const std::string local = "127.0.0.1:8795";
    Request request;
    request.method = method;
    request.target = request.path = path;
    request.listen_port = 8795;
    request.headers = {{"Host", local}};
    if (origin) request.headers.emplace("Origin", "http://" + local);
    return router.handle(request);
  };
  const std::string job = new_uuid();
  Response r = send("POST", "/api/jobs/" + job + "/cancel", false);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "请求来源无效");
  r = send("POST", "/api/jobs/" + job + "/cancel", true);
  EXPECT_EQ(r.status, 404);
  r = send("GET", "/api/jobs/" + job + "/preview", false);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  r = send("GET", "/api/jobs/" + job, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"status", "unknown"}}));
  r = send("GET", "/api/jobs/" + job + "x", false);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "任务编号无效");
}

}  // namespace
}  // namespace quorvel::backend::jobs
