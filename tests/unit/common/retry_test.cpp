/*
 * Drives retry with a scripted list of results and a sleep that only records, so attempts and
 * pauses can be checked without waiting.
 */
#include "common/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

struct Script {
  explicit Script(std::vector<int> r) : results(std::move(r)) {}
  std::vector<int> results;  // what each attempt returns, in order
  int calls = 0;
  std::vector<std::chrono::microseconds> pauses;

  int go(int attempts) {
    // Pause n is 10 ms × (n + 1), giving 10 ms, then 20 ms. Only the result 1 is retryable, and
    // each attempt returns the next scripted result.
    return retry(
        attempts, [](int n) { return std::chrono::milliseconds(10 * (n + 1)); }, [](int r) { return r == 1; },
        [this] { return results[static_cast<size_t>(calls++)]; },
        [this](std::chrono::microseconds d) { pauses.push_back(d); });
  }
};

TEST(Retry, AttemptsDelaysAndWhichResultsRetry) {
  {
    Script run({1, 1, 0});
    EXPECT_EQ(run.go(5), 0) << "stops at the first result that is not retryable";
    EXPECT_EQ(run.calls, 3);
    EXPECT_EQ(run.pauses, (std::vector<std::chrono::microseconds>{10ms, 20ms}));
  }
  {
    Script run({1, 2, 0});
    // The result 2 is not retryable, so retry returns it at once after two calls.
    EXPECT_EQ(run.go(5), 2) << "another failure ends at once";
    EXPECT_EQ(run.calls, 2);
  }
  {
    Script run({1, 1, 1, 1});
    EXPECT_EQ(run.go(3), 1) << "the last result when every attempt failed";
    EXPECT_EQ(run.calls, 3);
    EXPECT_EQ(run.pauses.size(), 2u) << "no pause after the last attempt";
  }
  {
    Script run({1});
    // Zero attempts still makes one call, which returns the scripted 1 without any pause.
    EXPECT_EQ(run.go(0), 1) << "at least one attempt";
    EXPECT_EQ(run.calls, 1);
    EXPECT_TRUE(run.pauses.empty());
  }
}

TEST(Retry, ConstantDelay) {
  const auto delay = constant_delay(80ms);
  EXPECT_EQ(delay(0), 80ms);
  EXPECT_EQ(delay(7), 80ms);
}

}  // namespace
}  // namespace quorvel
