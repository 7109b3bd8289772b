/*
 * Checks that a job whose history arrives late still has its output rewritten exactly once by the
 * finished-job thread, with no status read driving it.
 */
#include "backend/jobs/job_finish.h"

#include <gtest/gtest.h>

#include "common/file_text.h"
#include "jobs_fixture.h"
#include "backend/imaging/png_fixture.h"

namespace quorvel::backend::jobs {
namespace {

using testing::create_request;
using testing::eventually;
using testing::final_status;
using testing::png_texts;
using testing::route_request;
using testing::StandinJobs;
namespace fs = std::filesystem;

TEST_F(StandinJobs, ALateHistoryEntryStillGetsItsOutputsProcessedOnce) {
  script({{"history_delay", 1.5}, {"output_mode", "rgba_opaque"}});
  const JobSubmission submitted = submit_job(service, create_request(sampler_graph({"3"}, 2)));
  ASSERT_EQ(submitted.outcome, JobSubmission::Outcome::Submitted);
  const fs::path file = output / "Quorvel_test_00001_.png";
  // No status read: the finished-job thread waits for the history and rewrites the file.
  ASSERT_TRUE(eventually("the output rewritten as RGB", [&] {
    const auto bytes = read_file_bytes(file);
    const auto pixels = bytes ? inspect_png(*bytes) : std::nullopt;
    return pixels && pixels->color_type == 2;
  }));
  // Waiting for the thread to end ensures the rewrite is complete before the write time is taken.
  ASSERT_TRUE(eventually("the finisher thread to end", [&] { return service.finished_jobs->running_threads() == 0; }));
  const auto rewritten = test::read_file(file);
  EXPECT_TRUE(png_texts(rewritten).count(kCreateSettingsKey));
  const auto when = fs::last_write_time(file);
  const auto status = final_status(service, submitted.job);
  EXPECT_EQ(status["status"], "success");
  EXPECT_TRUE(status["images"][0]["duration_seconds"].is_number());
  // A further status read must not process the file again, so its write time and bytes stay the
  // same.
  job_status(service, submitted.job);
  EXPECT_EQ(fs::last_write_time(file), when);
  EXPECT_EQ(test::read_file(file), rewritten);
}

}  // namespace
}  // namespace quorvel::backend::jobs
