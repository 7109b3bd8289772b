/*
 * Tests status reporting: the form encoding of image URLs, how an engine execution error becomes a
 * fixed message naming the failing node's class, the replies for unknown, malformed and
 * unreachable cases, and concurrent reads of a hung engine sharing one history request. Tests with
 * an engine use the StandinJobs fixture and set its behaviour through script().
 */
#include "backend/jobs/job_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/jobs/job_routes.h"
#include "jobs_fixture.h"

namespace quorvel::backend::jobs {
namespace {

using testing::create_request;
using testing::final_status;
using testing::route_request;
using testing::StandinJobs;
namespace fs = std::filesystem;

TEST(ImageUrls, AreFormEncodedInFixedOrder) {
  const struct {
    nlohmann::json image;
    const char* url;
  } cases[] = {
      {{{"filename", "Quorvel_00001_.png"}}, "/api/image?filename=Quorvel_00001_.png&subfolder=&type=output"},
      {{{"filename", "a b&c=d+e.png"}, {"subfolder", "x/y"}, {"type", "temp"}},
       "/api/image?filename=a+b%26c%3Dd%2Be.png&subfolder=x%2Fy&type=temp"},
      {{{"filename", "猫~_-.png"}, {"subfolder", nullptr}},
       "/api/image?filename=%E7%8C%AB~_-.png&subfolder=&type=output"},
  };
  // Each case checks the form encoding: spaces become '+', reserved characters and UTF-8 bytes are
  // percent-escaped, "~_-." stay as they are, and a missing or null subfolder becomes empty while
  // type defaults to output.
  for (const auto& c : cases) EXPECT_EQ(image_url(c.image), c.url) << c.image.dump();
}

TEST_F(StandinJobs, ExecutionErrorsAreTranslated) {
  // The engine fails node 3, a KSampler; the status names its class_type, not its id, alongside
  // the translated message.
  script({{"fail_node", "3"}});
  const JobSubmission submitted = submit_job(service, create_request(sampler_graph({"3"})));
  ASSERT_EQ(submitted.outcome, JobSubmission::Outcome::Submitted);
  const auto status = final_status(service, submitted.job);
  EXPECT_EQ(status, (nlohmann::ordered_json{{"status", "error"},
                                            {"error", "显存不足，请降低生成尺寸、关闭细节放大或释放显存后重试"},
                                            {"node", "KSampler"}}));
}

TEST_F(StandinJobs, StatusOfUnknownAndMalformedJobs) {
  // A well-formed id the engine has never seen reads as unknown rather than raising an error.
  EXPECT_EQ(job_status(service, new_uuid()), (nlohmann::ordered_json{{"status", "unknown"}}));
  auto bad = route_request("GET", "/api/jobs/not-a-job");
  Response r = handle_job_status(bad, service);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "任务编号无效");
  // A client on a free port reaches no engine, so the status read fails and the handler answers
  // 502; the fixture client is put back afterwards for TearDown.
  engine::set_engine_client(std::make_shared<engine::LoopbackEngineClient>(engine::testing::free_port()));
  auto down = route_request("GET", "/api/jobs/" + new_uuid());
  r = handle_job_status(down, service);
  EXPECT_EQ(r.status, 502);
  engine::set_engine_client(client);
}

TEST_F(StandinJobs, SimultaneousReadsOfAHungEngineShareOneShortCall) {
  const std::string job = new_uuid();
  script({{"hang", true}});
  std::vector<std::thread> readers;
  std::atomic<int> failures{0};
  const auto started = std::chrono::steady_clock::now();
  // Six readers start 20 ms apart against a hanging engine. All six fail, the whole run stays
  // under 6 s, and the engine records a single history request, so the later readers joined the
  // first read's call instead of each waiting out a call of their own.
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      try {
        job_status(service, job);
      } catch (const JobStatusError&) {
        ++failures;
      }
    });
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 6);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);  // far below the page's 8 s abort
  script({{"hang", false}});
  EXPECT_EQ(requests()["GET /history/{prompt_id}"], 1);
}

}  // namespace
}  // namespace quorvel::backend::jobs
