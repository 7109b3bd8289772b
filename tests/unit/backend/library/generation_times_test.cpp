// Generation times: the duration of a finished job and its record per image.
#include "backend/library/generation_times.h"

#include <gtest/gtest.h>

#include "backend/errors.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Builds a history item in the shape generation_duration reads: status_str, completed and messages
// under "status". Each message is a [type, {timestamp}] pair made by message below.
json item(const std::vector<json>& messages, const std::string& status = "success", bool completed = true) {
  json list = json::array();
  for (const json& m : messages) list.push_back(m);
  return {{"status", {{"status_str", status}, {"completed", completed}, {"messages", list}}}};
}
json message(const std::string& type, const json& timestamp) { return json::array({type, {{"timestamp", timestamp}}}); }

// The duration runs from the first execution_start to the last execution_success, converting
// millisecond timestamps to seconds. For example, 3500.4 - 1000 = 2500.4 ms gives 2.5. A failed or
// incomplete status gives no duration. So do timestamps that are bools or strings, and a success
// before the start. Seven days (604800 s) is accepted, while one millisecond more gives no
// duration.
TEST(GenerationDuration, FromFirstStartToLastSuccess) {
  const json start = message("execution_start", 1000), success = message("execution_success", 3500.4);
  const struct {
    json history;
    std::optional<double> expected;
  } cases[] = {
      {item({start, message("execution_cached", 1200), success}), 2.5},
      {item({start, message("execution_start", 2000), message("execution_success", 2000), success}), 2.5},
      {item({start, message("execution_success", 1000)}), 0.0},
      {item({message("execution_success", 3500)}), std::nullopt},                       // no start
      {item({start, success}, "error"), std::nullopt},
      {item({start, success}, "success", false), std::nullopt},
      {item({message("execution_start", true), success}), std::nullopt},                // bools refused
      {item({message("execution_start", "1000"), success}), std::nullopt},
      {item({message("execution_start", 4000), message("execution_success", 3000)}), std::nullopt},
      {item({start, message("execution_success", 1000 + 7.0 * 86400 * 1000 + 1)}), std::nullopt},
      {item({start, message("execution_success", 1000 + 7.0 * 86400 * 1000)}), 604800.0},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(generation_duration(c.history), c.expected) << c.history.dump();
  // Here 1234.5678 ms is 1.2345678 s, rounded to three decimals as 1.235.
  EXPECT_EQ(generation_duration(item({message("execution_start", 0), message("execution_success", 1234.5678)})), 1.235);
}

class GenerationTimeRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(output);
    // Writes a library-named PNG with a fixed modification time, so its status is the same when
    // saved and when checked.
    backend::testing::put_image(output / "Quorvel_a_.png", backend::testing::library_png(), 1'700'000'000);
  }
  json ref(const std::string& name, const std::string& subfolder = "", const std::string& type = "output") {
    return {{"filename", name}, {"subfolder", subfolder}, {"type", type}};
  }
  quorvel::test::TempDir dir;
  fs::path output = dir / "output";
};

TEST_F(GenerationTimeRecords, SavedForOutputImagesAndValidWhileUnchanged) {
  backend::testing::put_image(output / "other.png", backend::testing::library_png(), 1'700'000'000);  // not a library name
  // Only the top-level output reference to an existing library-named file gets a record. The
  // subfolder and temp references, the path escape, the missing file and the non-library name are
  // all skipped, which leaves one entry.
  save_generation_times(output, json::array({ref("Quorvel_a_.png"), ref("Quorvel_a_.png", "sub"), ref("Quorvel_a_.png", "", "temp"),
                                             ref("../x.png"), ref("Quorvel_missing_.png"), ref("other.png")}),
                        4.25);
  const json records = read_generation_times(output);
  EXPECT_EQ(records.size(), 1u);
  const FileStatus status = *status_nofollow(output / "Quorvel_a_.png");
  EXPECT_EQ(generation_time_for_file(records, "Quorvel_a_.png", status), 4.25);
  // A record applies only while the file's mtime_ns and size match those seen at save time.
  // Bumping either one by one makes the lookup empty.
  FileStatus changed = status;
  changed.mtime_ns += 1;
  EXPECT_EQ(generation_time_for_file(records, "Quorvel_a_.png", changed), std::nullopt);
  changed = status;
  changed.size += 1;
  EXPECT_EQ(generation_time_for_file(records, "Quorvel_a_.png", changed), std::nullopt);
  EXPECT_EQ(generation_time_for_file(records, "Quorvel_b_.png", status), std::nullopt);
  // The records file is written compactly, without spaces.
  EXPECT_EQ(quorvel::test::read_file(output / ".quorvel-generation-times.json").find(' '), std::string::npos);

  // Out-of-range values stored by someone else are not shown.
  json odd = records;
  // At 700000 seconds the value exceeds the seven-day bound of 604800, so it is refused, just as a
  // string value is.
  odd["Quorvel_a_.png"]["seconds"] = 700000;
  EXPECT_EQ(generation_time_for_file(odd, "Quorvel_a_.png", status), std::nullopt);
  odd["Quorvel_a_.png"]["seconds"] = "4";
  EXPECT_EQ(generation_time_for_file(odd, "Quorvel_a_.png", status), std::nullopt);
}

TEST_F(GenerationTimeRecords, ADamagedFileIsNeverOverwritten) {
  // A missing duration writes no records file at all.
  save_generation_times(output, json::array({ref("Quorvel_a_.png")}), std::nullopt);
  EXPECT_FALSE(fs::exists(output / ".quorvel-generation-times.json"));
  quorvel::test::write_file(output / ".quorvel-generation-times.json", "{damaged");
  // An unparsable records file makes save throw ValidationError and is left byte for byte. Reading
  // it yields an empty object.
  EXPECT_THROW(save_generation_times(output, json::array({ref("Quorvel_a_.png")}), 1.0), ValidationError);
  EXPECT_EQ(quorvel::test::read_file(output / ".quorvel-generation-times.json"), "{damaged");
  EXPECT_EQ(read_generation_times(output), json::object());
  // The finisher's entry point swallows the failure and still gives the duration.
  EXPECT_EQ(record_generation_time(output, item({message("execution_start", 0), message("execution_success", 10)}),
                                   json::array({ref("Quorvel_a_.png")})),
            0.01);
  // record_generation_time still returns 10 ms as 0.01 s although its save fails, and the damaged
  // file stays as it was.
  EXPECT_EQ(quorvel::test::read_file(output / ".quorvel-generation-times.json"), "{damaged");
}

}  // namespace
}  // namespace quorvel::backend::assets
