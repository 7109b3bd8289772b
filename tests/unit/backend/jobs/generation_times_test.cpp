/*
 * Tests how a job's run time is read from its history entry and saved next to its library images.
 * This includes which entries are refused and that a damaged times file is left untouched.
 */
#include "backend/jobs/generation_times.h"

#include <gtest/gtest.h>

#include "backend/errors.h"
#include "test_support.h"

namespace quorvel::backend::jobs {
namespace {

namespace fs = std::filesystem;

// Builds a history entry whose status object holds status_str, completed and the message list.
nlohmann::json item(nlohmann::json messages, const char* status = "success", bool completed = true) {
  return {{"status", {{"status_str", status}, {"completed", completed}, {"messages", std::move(messages)}}}};
}

// One message, as a two-element array of its type and an object holding the timestamp.
nlohmann::json at(const char* type, nlohmann::json stamp) {
  return nlohmann::json::array({type, {{"timestamp", std::move(stamp)}}});
}

// Timestamps are in milliseconds, so 1000 to 3500 gives 2.5 s. With repeated messages, the first
// start (1000) and the last success (4234.4) give 3.2344 s, returned as 3.234.
TEST(GenerationTimes, DurationFromTheFirstStartToTheLastSuccess) {
  // Failed or incomplete runs, a non-numeric stamp, an end before the start, an eight-day span and
  // a missing start all give no duration.
  const struct {
    nlohmann::json item;
    std::optional<double> seconds;
  } cases[] = {
      {item(nlohmann::json::array({at("execution_start", 1000), at("execution_success", 3500)})), 2.5},
      {item(nlohmann::json::array({at("execution_start", 1000), at("execution_start", 2000),
                                   at("execution_success", 2000), at("execution_success", 4234.4)})),
       3.234},
      {item(nlohmann::json::array({at("execution_start", 1000), at("execution_success", 3500)}), "error"),
       std::nullopt},
      {item(nlohmann::json::array({at("execution_start", 1000), at("execution_success", 3500)}), "success", false),
       std::nullopt},
      {item(nlohmann::json::array({at("execution_start", true), at("execution_success", 3500)})), std::nullopt},
      {item(nlohmann::json::array({at("execution_start", 5000), at("execution_success", 3500)})), std::nullopt},
      {item(nlohmann::json::array({at("execution_start", 0), at("execution_success", 8.0 * 24 * 3600 * 1000)})),
       std::nullopt},
      {item(nlohmann::json::array({at("execution_success", 3500)})), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(job_duration(c.item), c.seconds) << c.item.dump();
}

TEST(GenerationTimes, SavesLibraryImagesAndNeverOverwritesADamagedFile) {
  test::TempDir dir;
  const fs::path out = dir.path();
  test::write_file(out / "Quorvel_a_00001_.png", "png bytes");
  test::write_file(out / "other.png", "png");
  fs::create_directories(out / "sub");
  test::write_file(out / "sub" / "Quorvel_b_00001_.png", "png");
  const nlohmann::json images = {{{"filename", "Quorvel_a_00001_.png"}, {"subfolder", ""}, {"type", "output"}},
                                 {{"filename", "other.png"}},
                                 {{"filename", "Quorvel_b_00001_.png"}, {"subfolder", "sub"}},
                                 {{"filename", "Quorvel_gone_00001_.png"}}};
  // Of the four entries only the first is recorded, and its size 9 is the length of "png bytes".
  save_generation_times(out, images, 2.5);
  const auto times = nlohmann::json::parse(test::read_file(out / kGenerationTimesFile));
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times["Quorvel_a_00001_.png"]["seconds"], 2.5);
  EXPECT_EQ(times["Quorvel_a_00001_.png"]["size"], 9);

  test::write_file(out / kGenerationTimesFile, "{damaged");
  // An unparsable times file makes saving throw rather than replace the file.
  EXPECT_THROW(save_generation_times(out, images, 3.0), ValidationError);
  EXPECT_EQ(test::read_file(out / kGenerationTimesFile), "{damaged");
}

}  // namespace
}  // namespace quorvel::backend::jobs
