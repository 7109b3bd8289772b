#include "platform/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>

namespace quorvel::platform {
namespace {

std::string unique_key() { return "quorvel-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()); }

TEST(SingleInstance, SecondClaimHandsItsArgumentsToTheFirst) {
  const std::string key = unique_key();
  SingleInstance first = SingleInstance::acquire(key, {"first"});
  ASSERT_EQ(first.outcome(), SingleInstance::Outcome::First);

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> received;
  first.listen([&](std::vector<std::string> args) {
    std::lock_guard lock(m);
    received.push_back(std::move(args));
    cv.notify_all();
  });

  const SingleInstance second = SingleInstance::acquire(key, {"/usr/bin/quorvel", "--x", "羽澄", ""});
  EXPECT_EQ(second.outcome(), SingleInstance::Outcome::Forwarded);
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
  EXPECT_EQ(received[0], (std::vector<std::string>{"/usr/bin/quorvel", "--x", "羽澄", ""}));
}

TEST(SingleInstance, TheNameIsFreeAgainOnceTheHolderEnds) {
  const std::string key = unique_key();
  {
    SingleInstance first = SingleInstance::acquire(key, {});
    ASSERT_EQ(first.outcome(), SingleInstance::Outcome::First);
    first.listen([](std::vector<std::string>) {});
  }
  EXPECT_EQ(SingleInstance::acquire(key, {}).outcome(), SingleInstance::Outcome::First);
  EXPECT_EQ(SingleInstance::acquire(unique_key(), {}).outcome(), SingleInstance::Outcome::First) << "other names are independent";
}

}  // namespace
}  // namespace quorvel::platform
