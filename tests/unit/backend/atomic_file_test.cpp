#include "backend/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <numeric>
#include <vector>

#include "backend/errors.h"
#include "backend/unprivileged.h"
#include "test_support.h"

namespace quorvel::backend {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

// An attempt that fails with `error` for the first `failures` calls, then succeeds.
struct FlakyAttempt {
  int failures;
  std::errc error;
  int calls = 0;
  std::error_code operator()() { return ++calls <= failures ? std::make_error_code(error) : std::error_code(); }
};

TEST(BackendFiles, RetriesPermissionErrorsOnTheSchedule) {
  std::vector<std::chrono::microseconds> sleeps;
  auto record = [&](std::chrono::microseconds d) { sleeps.push_back(d); };

  FlakyAttempt flaky{3, std::errc::permission_denied};
  EXPECT_FALSE(retry_on_permission_error(std::ref(flaky), kReplaceAttempts, replace_retry_delay, record));
  EXPECT_EQ(flaky.calls, 4);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::microseconds>{20000us, 27000us, 36450us}));

  sleeps.clear();
  FlakyAttempt held{100, std::errc::operation_not_permitted};
  EXPECT_EQ(retry_on_permission_error(std::ref(held), kReplaceAttempts, replace_retry_delay, record),
            std::errc::operation_not_permitted);
  EXPECT_EQ(held.calls, 15);
  ASSERT_EQ(sleeps.size(), 14u);
  EXPECT_EQ(sleeps[7], 150000us);
  const auto total = std::accumulate(sleeps.begin(), sleeps.end(), 0us);
  EXPECT_NEAR(static_cast<double>(total.count()), 1'460'000, 10'000);

  sleeps.clear();
  FlakyAttempt full{100, std::errc::no_space_on_device};
  EXPECT_EQ(retry_on_permission_error(std::ref(full), kReplaceAttempts, replace_retry_delay, record),
            std::errc::no_space_on_device);
  EXPECT_EQ(full.calls, 1);
  EXPECT_TRUE(sleeps.empty());

  EXPECT_EQ(read_retry_delay(0), 15000us);
  EXPECT_EQ(read_retry_delay(6), 112943us);
  EXPECT_EQ(read_retry_delay(7), 120000us);
}

TEST(BackendFiles, WritesJsonIntoNewFolders) {
  TempDir dir;
  const auto target = dir / "a/b/settings.json";
  write_json_atomic(target, {{"output_dir", "/图片"}}, 2);
  EXPECT_EQ(read_file(target), "{\n  \"output_dir\": \"/图片\"\n}");
  for (const std::filesystem::path& made : {dir / "a", dir / "a" / "b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << made << ": every folder level it makes is private";
  }
  write_json_atomic(target, {{"k", 1}}, -1, {.attempts = 1, .sync = false}, true);
  EXPECT_EQ(read_file(target), "{\"k\":1}\n");
  write_file(dir / "blocker", "x");
  EXPECT_THROW(write_json_atomic(dir / "blocker/inside.json", {{"k", 1}}), std::filesystem::filesystem_error);
}

TEST(BackendFiles, TolerantAndStrictModes) {
  TempDir dir;
  write_file(dir / "ok.json", R"({"comfy_dir": "/e"})");
  write_file(dir / "damaged.json", R"({"comfy_dir": )");
  write_file(dir / "list.json", "[1]");
  std::filesystem::create_directory(dir / "folder.json");
  EXPECT_EQ(read_json_file(dir / "ok.json", true).value()["comfy_dir"], "/e");
  const struct {
    const char* name;
    const char* strict_error;  // nullptr: nothing in both modes
  } cases[] = {
      {"missing.json", nullptr},
      {"damaged.json", "配置文件内容已损坏，无法安全更新，请先检查配置文件"},
      {"list.json", "配置文件格式无效，无法安全更新"},
      {"folder.json", "无法读取现有配置文件，请稍后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_json_file(dir / c.name).has_value());
    if (!c.strict_error) {
      EXPECT_FALSE(read_json_file(dir / c.name, true).has_value());
      continue;
    }
    try {
      read_json_file(dir / c.name, true);
      ADD_FAILURE() << "no error";
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), c.strict_error);
    }
  }
  StrictReadMessages own;
  own.damaged = "局域网设置已损坏";
  EXPECT_THROW(read_json_file(dir / "damaged.json", true, own), ValidationError);
}

TEST(BackendFiles, UnwritableFolderFailsAtOnce) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path folder = dir / "locked";
  fs::create_directories(folder);
  write_file(folder / "f.json", "old");
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  test::let_others_pass(dir.path());
  const std::string answer = test::run_unprivileged([&] {
    int pauses = 0;
    AtomicWriteOptions options;
    options.sleep = [&](std::chrono::microseconds) { ++pauses; };
    const std::error_code ec = write_file_atomic(folder / "f.json", "new", options);
    return (ec == std::errc::permission_denied ? std::string("denied") : ec.message()) + ", pauses " +
           std::to_string(pauses);
  });
  EXPECT_EQ(answer, "denied, pauses 0");
  EXPECT_EQ(read_file(folder / "f.json"), "old");
}

}  // namespace
}  // namespace quorvel::backend
