/*
 * Tests SharedCalls. Callers of run with the same key while a call is running share that call and
 * its answer or exception, different keys never wait on each other, and nothing is kept once a run
 * ends. Latches hold the leader inside its function so that the others are sure to arrive during
 * the run.
 */
#include "common/shared_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

// Callers that arrive while a call runs share it: N callers, one call, one answer for all.
TEST(SharedCalls, CallersDuringARunShareItsAnswer) {
  SharedCalls<int> calls;
  std::atomic<int> runs = 0;
  // started tells the main thread the leader is inside its function; release keeps it there until
  // the others have joined.
  std::latch started(1);
  std::latch release(1);
  constexpr int kCallers = 8;
  std::vector<int> answers(kCallers, 0);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    answers[0] = calls.run("free", [&] {
      ++runs;
      started.count_down();
      release.wait();
      return 42;
    });
  });
  started.wait();
  for (int i = 1; i < kCallers; ++i) {
    threads.emplace_back([&, i] { answers[i] = calls.run("free", [&] { ++runs; return -1; }); });
  }
  while (calls.joined("free") < kCallers - 1) std::this_thread::yield();
  // Release happens only once joined counts all seven other callers; a late caller would otherwise
  // start a fresh run and make runs 2.
  release.count_down();
  for (auto& t : threads) t.join();
  // Only the leader's function ran; the joiners' functions, which would return -1, never did.
  EXPECT_EQ(runs.load(), 1);
  for (int answer : answers) EXPECT_EQ(answer, 42);

  // The run is over: the next caller runs afresh.
  EXPECT_EQ(calls.run("free", [&] { ++runs; return 7; }), 7);
  EXPECT_EQ(runs.load(), 2);
}

TEST(SharedCalls, AFailureReachesEverySharerAndIsNotKept) {
  SharedCalls<int> calls;
  std::latch started(1);
  std::latch release(1);
  std::atomic<int> failures = 0;
  std::thread leader([&] {
    try {
      calls.run("k", [&]() -> int {
        started.count_down();
        release.wait();
        throw std::runtime_error("engine gone");
      });
    } catch (const std::runtime_error&) {
      ++failures;
    }
  });
  started.wait();
  std::thread joiner([&] {
    try {
      calls.run("k", [] { return 1; });
    } catch (const std::runtime_error&) {
      ++failures;
    }
  });
  while (calls.joined("k") < 1) std::this_thread::yield();
  release.count_down();
  leader.join();
  joiner.join();
  EXPECT_EQ(failures.load(), 2);
  // The exception was not kept: the next call runs afresh and returns 3.
  EXPECT_EQ(calls.run("k", [] { return 3; }), 3);
}

TEST(SharedCalls, DifferentKeysDoNotShare) {
  SharedCalls<int> calls;
  std::latch started(1);
  std::latch release(1);
  std::thread leader([&] {
    calls.run("a", [&] {
      started.count_down();
      release.wait();
      return 1;
    });
  });
  started.wait();
  // Key "b" finishes while "a" is still held, so a different key does not wait.
  EXPECT_EQ(calls.run("b", [] { return 2; }), 2);
  release.count_down();
  leader.join();
}

}  // namespace
}  // namespace quorvel
