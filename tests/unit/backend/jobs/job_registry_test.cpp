/*
 * Exercises the job registry. It covers progress entries from registration to their end, checked
 * and throttled preview frames, and pruning of ended and then oldest live entries at a cap of 400.
 * It also covers stopping the watchers of evicted jobs and the job id format, and TearDown clears
 * the registry after each test.
 */
#include "backend/jobs/job_registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "../engine/engine_fixture.h"
#include "backend/engine/engine_client.h"
#include "backend/jobs/progress_watcher.h"

namespace quorvel::backend::jobs {
namespace {

using namespace std::chrono_literals;
using engine::testing::eventually;

// Makes an id in version-4 layout whose last group is n padded to 12 digits, so each n gives a
// distinct id that passes the format check.
std::string job_number(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// A preview message is 4 bytes of event type 1, then 4 bytes of format whose last byte is
// `format`, then the image. Per the cases below, format 1 carries JPEG and 2 PNG.
std::string frame(int format, std::string image) {
  std::string out("\0\0\0\1\0\0\0", 7);
  out += static_cast<char>(format);
  return out + image;
}

const std::string kJpeg("\xFF\xD8\xFF\xE0 jpeg bytes", 15);
const std::string kPng("\x89PNG\r\n\x1a\n png bytes", 18);

class Registry : public ::testing::Test {
 protected:
  void TearDown() override { registry->clear(); }
  std::shared_ptr<JobRegistry> registry = std::make_shared<JobRegistry>();
};

TEST_F(Registry, EntriesStartQueuedAndEndOnce) {
  const auto stop =
      registry->register_progress("job-a", {{"sampling_node", "3"}, {"preview_version", 0}, {"_preview_node", "9"}});
  EXPECT_EQ(*registry->public_progress("job-a"),
            (nlohmann::ordered_json{
                {"stage", "queued"}, {"connected", false}, {"preview_version", 0}, {"sampling_node", "3"}}));
  EXPECT_EQ(registry->sampler_view("job-a")->preview_node, "9");
  EXPECT_TRUE(registry->any_job_active());
  registry->update_progress("job-a", {{"stage", "sampling"}, {"value", 2}, {"maximum", 4}});
  // Updates to an unregistered job are ignored and create no entry.
  registry->update_progress("unknown", {{"stage", "sampling"}});
  EXPECT_FALSE(registry->has_job("unknown"));
  // Ending without removal keeps the entry, merges the final stage, keeps value and maximum, drops
  // preview_version and sets the stop event.
  registry->finish_progress("job-a", false, {{"stage", "cancelled"}});
  EXPECT_TRUE(stop->is_set());
  EXPECT_EQ(*registry->public_progress("job-a"),
            (nlohmann::ordered_json{
                {"stage", "cancelled"}, {"connected", false}, {"value", 2}, {"maximum", 4}, {"sampling_node", "3"}}));
  EXPECT_FALSE(registry->any_job_active());
  const auto gone = registry->register_progress("job-b");
  // Ending with true removes the entry altogether.
  registry->finish_progress("job-b", true);
  EXPECT_TRUE(gone->is_set());
  EXPECT_FALSE(registry->has_job("job-b"));
}

TEST_F(Registry, PreviewFramesAreCheckedAndThrottled) {
  struct Case {
    std::string message;
    bool valid;
  };
  // A message of exactly kPreviewFrameLimit bytes (8 header bytes plus the image) is accepted, and
  // one byte more is not.
  const std::vector<Case> cases = {
      {frame(1, kJpeg), true},
      {frame(2, kPng), true},
      {frame(2, kJpeg), false},  // magic bytes of the other format
      {frame(1, kPng), false},
      {frame(3, kJpeg), false},
      {std::string("\0\0\0\2\0\0\0\1", 8) + kJpeg, false},  // not a preview event
      {frame(1, ""), false},                                // 8 bytes only
      {frame(1, kJpeg + std::string(kPreviewFrameLimit - 8 - kJpeg.size(), 'x')), true},
      {frame(1, kJpeg + std::string(kPreviewFrameLimit - 7 - kJpeg.size(), 'x')), false},  // 1 MiB + 1
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(preview_media_type(cases[i].message).has_value(), cases[i].valid) << i;
  }

  registry->register_progress("no-previews");
  // Frames are only stored for a job registered with preview_version.
  EXPECT_FALSE(registry->store_sampling_frame("no-previews", frame(1, kJpeg)));
  registry->register_progress("job", {{"preview_version", 0}});
  EXPECT_TRUE(registry->store_sampling_frame("job", frame(1, kJpeg)));
  EXPECT_FALSE(registry->store_sampling_frame("job", frame(2, kPng)));  // within 0.5 s of the first
  EXPECT_EQ(registry->public_progress("job")->at("preview_version"), 1);
  EXPECT_EQ(registry->newest_preview("job")->media_type, "image/jpeg");
  // The stored bytes are the image alone, without the 8-byte header.
  EXPECT_EQ(registry->newest_preview("job")->bytes, kJpeg);
  registry->finish_progress("job", false);
  EXPECT_FALSE(registry->newest_preview("job"));
  EXPECT_FALSE(registry->public_progress("job")->contains("preview_version"));
  EXPECT_FALSE(registry->store_sampling_frame("job", frame(1, kJpeg)));
}

TEST_F(Registry, PruningKeepsLiveJobsUpToTheCap) {
  std::vector<EventHandle> stops;
  for (int n = 0; n < 130; ++n) stops.push_back(registry->register_progress(job_number(n)));
  for (int n = 0; n < 20; ++n) registry->finish_progress(job_number(n), false);
  // 130 entries, 20 ended: the next registration drops the first 10 ended ones.
  registry->register_progress(job_number(1000));
  // 131 entries less the 10 dropped leave 121: jobs 10 to 19 stay ended, while 20 to 129 and 1000
  // are live.
  EXPECT_EQ(registry->job_count(), 121u);
  EXPECT_FALSE(registry->has_job(job_number(9)));
  EXPECT_TRUE(registry->has_job(job_number(10)));
  EXPECT_TRUE(registry->has_job(job_number(20)));
  // 10 more ended entries go first, then the oldest live ones make room at the cap.
  for (int n = 130; n < 421; ++n) stops.push_back(registry->register_progress(job_number(n)));
  // Adding 291 more makes 412. Dropping ended jobs 10 to 19 leaves 402, and evicting live jobs 20
  // and 21 reaches 400.
  EXPECT_EQ(registry->job_count(), 400u);
  EXPECT_FALSE(registry->has_job(job_number(21)));
  // An evicted live job has its stop event set.
  EXPECT_TRUE(stops[21]->is_set());
  EXPECT_TRUE(registry->has_job(job_number(22)));
  EXPECT_FALSE(stops[22]->is_set());
}

// A socket that never says anything: the watcher only wakes to look at its stop event.
class SilentClient : public engine::EngineClient {
 public:
  engine::EngineResponse send(const engine::EngineRequest&) override { return {200, "{}"}; }
  std::unique_ptr<engine::EngineSocket> open_socket(const std::string&, std::chrono::milliseconds) override {
    struct Silent : engine::EngineSocket {
      engine::SocketMessage receive(std::chrono::milliseconds limit) override {
        // Sleeping at most 20 ms per call keeps the watcher checking its stop event often.
        std::this_thread::sleep_for(std::min(limit, std::chrono::milliseconds(20)));
        return {};
      }
      void close() override {}
    };
    return std::make_unique<Silent>();
  }
};

TEST_F(Registry, FourHundredAndOneRegistrationsLeaveFourHundredAndStopTheOldestWatcher) {
  engine::set_engine_client(std::make_shared<SilentClient>());
  const auto finished = std::make_shared<FinishedJobs>();
  for (int n = 0; n < 401; ++n) {
    const std::string job = job_number(n);
    registry->register_progress(job);
    start_watcher(registry, finished, job, "client-" + job)->wait_for(2s);
  }
  // The 401st registration evicts live job 0, whose watcher must then stop, leaving 400 running.
  EXPECT_EQ(registry->job_count(), 400u);
  EXPECT_FALSE(registry->has_job(job_number(0)));
  EXPECT_TRUE(registry->has_job(job_number(1)));
  EXPECT_TRUE(eventually("400 watchers running", [&] { return registry->running_watchers() == 400; }));
  registry->clear();
  EXPECT_TRUE(eventually("every watcher to end", [&] { return registry->running_watchers() == 0; }));
  // Resetting the client keeps the silent one out of later tests.
  engine::set_engine_client(nullptr);
}

TEST(JobIds, RandomVersionFourUuids) {
  const std::string a = new_uuid();
  EXPECT_TRUE(is_job_id_text(a));
  // Index 14 holds the version digit and index 19 the variant digit.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, new_uuid());
  // Upper-case hex, a 35-character id and a non-hex digit are all refused.
  EXPECT_FALSE(is_job_id_text("ABCDEF00-0000-4000-8000-000000000000"));
  EXPECT_FALSE(is_job_id_text("00000000-0000-4000-8000-00000000000"));
  EXPECT_FALSE(is_job_id_text("00000000-0000-4000-8000-00000000000g"));
}

}  // namespace
}  // namespace quorvel::backend::jobs
