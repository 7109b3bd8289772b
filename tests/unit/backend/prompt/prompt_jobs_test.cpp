#include "backend/prompt/prompt_jobs.h"

#include <gtest/gtest.h>

#include "platform/process.h"

namespace quorvel::backend::prompt {
namespace {

TEST(PromptJobs, CanonicalIds) {
  const std::pair<const char*, bool> ids[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
      {"../../../../etc/passwd-aaaaaaaaaaaaa", false},
  };
  for (const auto& [id, canonical] : ids) EXPECT_EQ(is_canonical_uuid(id), canonical) << id;
}

TEST(PromptJobs, RunningRecordLivesOnlyWithItsProcess) {
  const auto self = platform::current_process_id();
  const double started = *platform::process_start_time(self);
  const struct {
    const char* name;
    long long pid;
    std::optional<double> created;
    bool alive;
  } cases[] = {
      {"this process", self, started, true},
      {"this process, creation time unknown", self, std::nullopt, true},
      {"within a second", self, started + 0.9, true},
      {"a reused process id", self, started - 5.0, false},
      {"no such process", 0x7ffffff0, std::nullopt, false},
      {"not a process id", -1, std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(record_process_alive(c.pid, c.created), c.alive) << c.name;
}

}  // namespace
}  // namespace quorvel::backend::prompt
