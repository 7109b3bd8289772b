/*
 * Tests the job HTTP handlers for cancel, status and preview: cancelling queued, running, unknown
 * and foreign jobs, concurrent status reads against a very large queue reply, the router's guards
 * in front of each route, and two services that share one engine but keep separate registries.
 * Most tests use the StandinJobs fixture, which spawns a scripted engine process for each test and
 * installs it as the process-wide engine client. Each test sets engine timing through script()
 * before it submits, then polls job_status or the registry until the state it checks appears.
 */
#include "backend/jobs/job_routes.h"

#include <gtest/gtest.h>

#include "backend/http/router.h"
#include "backend/service_context.h"
#include "allocation_harness.h"
#include "backend/backend_harness.h"
#include "jobs_fixture.h"

namespace quorvel::backend::jobs {
namespace {

using testing::create_request;
using testing::eventually;
using testing::final_status;
using testing::route_request;
using testing::StandinJobs;
namespace fs = std::filesystem;

TEST_F(StandinJobs, CancelQueuedRunningAndForeignJobs) {
  // A 0.3 s step delay keeps the first 20-step job running long enough for the second one to stay
  // queued behind it while both are cancelled.
  script({{"step_delay", 0.3}});
  const JobSubmission running = submit_job(service, create_request(sampler_graph({"3"}, 20)));
  const JobSubmission queued = submit_job(service, create_request(sampler_graph({"3"}, 20)));
  ASSERT_EQ(running.outcome, JobSubmission::Outcome::Submitted);
  ASSERT_EQ(queued.outcome, JobSubmission::Outcome::Submitted);
  // The queued job is only checked once the first has visibly started; before that, both could
  // still read as queued.
  ASSERT_TRUE(eventually("the first job to run", [&] { return job_status(service, running.job)["status"] == "running"; }));
  EXPECT_EQ(job_status(service, queued.job)["status"], "queued");

  auto cancel_queued = route_request("POST", "/api/jobs/" + queued.job + "/cancel");
  Response r = handle_job_cancel(cancel_queued, service);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["cancelled"], true);
  EXPECT_EQ(job_status(service, queued.job)["status"], "cancelled");
  // The cancel request must show in the public progress record as well as in the status.
  EXPECT_EQ(registry().public_progress(queued.job)->value("cancel_requested", false), true);

  auto cancel_running = route_request("POST", "/api/jobs/" + running.job + "/cancel");
  EXPECT_EQ(handle_job_cancel(cancel_running, service).status, 200);
  // A running job ends asynchronously, so its status is polled with final_status until it leaves
  // queued and running instead of being read once.
  EXPECT_EQ(final_status(service, running.job)["status"], "cancelled");

  // A fresh uuid is well formed but unknown to the registry, so the handler answers 404 rather
  // than the 400 given for a malformed id.
  auto unknown = route_request("POST", "/api/jobs/" + new_uuid() + "/cancel");
  r = handle_job_cancel(unknown, service);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "未找到本应用的任务");

  // Jobs queued before a restart of the service: ours may be stopped, others not.
  script({{"step_delay", 0.3}});
  const std::string blocker = new_uuid();
  // The blocker goes straight to the engine, bypassing submit_job, so the registry never knows it;
  // it occupies the engine so that the two prompts after it stay queued.
  client->submit_prompt({{"prompt", with_model_separator(sampler_graph({"3"}, 20), '/')}, {"prompt_id", blocker}});
  const std::string ours = new_uuid();
  const std::string theirs = new_uuid();
  // The only difference from `theirs` is the tool-settings entry in extra_pnginfo, and the two
  // cancel results below show that this entry decides whether the handler accepts a job it never
  // registered.
  client->submit_prompt({{"prompt", with_model_separator(sampler_graph({"3"}), '/')},
                         {"prompt_id", ours},
                         {"extra_data", {{"extra_pnginfo", {{kToolSettingsKey, {{"tool", "retouch"}}}}}}}});
  client->submit_prompt({{"prompt", with_model_separator(sampler_graph({"3"}), '/')}, {"prompt_id", theirs}});
  auto foreign = route_request("POST", "/api/jobs/" + theirs + "/cancel");
  EXPECT_EQ(handle_job_cancel(foreign, service).status, 404);
  auto restored = route_request("POST", "/api/jobs/" + ours + "/cancel");
  EXPECT_EQ(handle_job_cancel(restored, service).status, 200);
  EXPECT_EQ(job_status(service, ours)["status"], "cancelled");
  // The refused cancel must leave the foreign prompt in the engine's queue.
  EXPECT_TRUE(queue_holds(client->queue(), theirs, false, true));
  // The registry never took these two prompts, so they are cancelled at the engine directly.
  client->cancel_job(blocker);
  client->cancel_job(theirs);
}

// An engine whose queue reply is 20 MB of graphs: status reads of a running job at the same
// moment each hold little (the queue is read in pieces, its ids kept and shared), within the
// status limit.
TEST(JobStatusReads, AHugeQueueReplyCostsEachReadLittle) {
  const std::string job = new_uuid();
  // The history entry is an empty object, so the running status can only come from finding the job
  // in the queue reply.
  test::FakeHttpServer engine({{"/history/" + job, {200, "{}"}}, {"/queue", {200, engine::testing::queue_reply(job, 200)}}});
  // This test does not use the fixture, so it installs its own client on the fake server and
  // resets it to null once the readers have joined.
  engine::set_engine_client(std::make_shared<engine::LoopbackEngineClient>(engine.port()));
  ServiceContext service;
  testing::prepare_service(service);
  constexpr int kReaders = 4;
  std::vector<std::string> statuses(kReaders);
  std::vector<std::size_t> peaks(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      // Each reader measures its own peak allocation, so the limit applies to each concurrent read
      // rather than to the whole process.
      test::AllocationMeter meter;
      try {
        statuses[i] = job_status(service, job)["status"];
      } catch (const std::exception& e) {
        statuses[i] = e.what();
      }
      peaks[i] = meter.peak();
    });
  }
  for (auto& reader : readers) reader.join();
  engine::set_engine_client(nullptr);
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(statuses[i], "running") << "reader " << i;
    // 2u << 20 is 2 * 2^20 = 2,097,152 bytes, about a tenth of the queue reply, so no reader may
    // hold the whole body at once.
    EXPECT_LT(peaks[i], 2u << 20) << "reader " << i << ": at most 2 MiB held at once for a 20 MB queue";
  }
}

// Goes through the Router rather than calling handlers directly, so the guards it applies before
// each route are exercised; every request carries a Host that matches the listen port, and an
// Origin only when asked.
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
  // A POST without an Origin is stopped with 403 before the handler runs, even for a job that does
  // not exist.
  Response r = send("POST", "/api/jobs/" + job + "/cancel", false);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "请求来源无效");
  // With a same-host Origin the POST reaches the cancel handler, which answers 404 for the unknown
  // id.
  r = send("POST", "/api/jobs/" + job + "/cancel", true);
  EXPECT_EQ(r.status, 404);
  // GETs need no Origin; an unknown job has no frame, so the preview answers 204 and still forbids
  // caching.
  r = send("GET", "/api/jobs/" + job + "/preview", false);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // The status of an unknown but well-formed id is 200 with status "unknown", not 404.
  r = send("GET", "/api/jobs/" + job, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"status", "unknown"}}));
  // One extra character makes the id malformed, and the guard rejects it with 400.
  r = send("GET", "/api/jobs/" + job + "x", false);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "任务编号无效");
}

// Two services in one process: each has its own registry, so one's jobs, progress, previews and
// clearing are invisible to the other, although both ask the same engine.
TEST_F(StandinJobs, TwoServicesKeepSeparateJobRegistries) {
  // prepare_service gives `other` its own registry, status reads and finisher records; the three
  // pointer checks confirm that none of them is shared with the fixture's service.
  ServiceContext other;
  testing::prepare_service(other);
  ASSERT_NE(other.job_registry, service.job_registry);
  ASSERT_NE(other.status_reads, service.status_reads);
  ASSERT_NE(other.finished_jobs, service.finished_jobs);

  script({{"step_delay", 0.2}});
  JobRequest request = create_request(sampler_graph({"3"}, 20));
  request.previews = true;
  const JobSubmission mine = submit_job(service, request);
  ASSERT_EQ(mine.outcome, JobSubmission::Outcome::Submitted);
  EXPECT_TRUE(registry().has_job(mine.job));
  // The job exists only in the registry of the service that submitted it.
  EXPECT_FALSE(other.job_registry->has_job(mine.job));
  EXPECT_TRUE(registry().any_job_active());
  EXPECT_FALSE(other.job_registry->any_job_active());

  // The owner shows its progress and frames; the other sees only what the engine's queue says.
  Request preview = route_request("GET", "/api/jobs/" + mine.job + "/preview");
  ASSERT_TRUE(eventually("a preview frame", [&] { return handle_job_preview(preview, service).status == 200; }));
  // The other service holds no frames for this job, so it answers 204 even though the engine is
  // running it.
  EXPECT_EQ(handle_job_preview(preview, other).status, 204);
  Request status = route_request("GET", "/api/jobs/" + mine.job);
  const auto own = nlohmann::json::parse(handle_job_status(status, service).body);
  const auto seen = nlohmann::json::parse(handle_job_status(status, other).body);
  EXPECT_EQ(own["status"], "running");
  EXPECT_TRUE(own.contains("stage"));
  // Lacking a registry entry, the other service reports only the bare status it reads from the
  // engine, with no stage.
  EXPECT_EQ(seen, (nlohmann::json{{"status", "running"}}));

  // Clearing the other service stops none of this one's watchers.
  other.job_registry->clear();
  EXPECT_EQ(registry().running_watchers(), 1);
  EXPECT_FALSE(registry().stop_event(mine.job)->is_set());
  script({{"step_delay", 0.0}});
  EXPECT_EQ(final_status(service, mine.job)["status"], "success");
  // Watching the shared engine did not put any job into the other registry.
  EXPECT_EQ(other.job_registry->job_count(), 0u);
}

}  // namespace
}  // namespace quorvel::backend::jobs
