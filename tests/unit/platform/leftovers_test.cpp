// Leftovers of ended processes: owners read from names, only ended owners' entries removed,
// links never followed, temporary folders named for their process.
#include "platform/leftovers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Leftovers, TemporaryFolderNamesCarryTheirOwner) {
  const struct {
    std::string name;
    std::optional<ProcessId> owner;
  } cases[] = {
      {"quorvel-comp-4242-aB3xY9", 4242},
      {"quorvel-comp-aB3xY9", 0},  // an older build's name, without an id
      {"quorvel-comp-4242-aB3xY", std::nullopt},
      {"quorvel-comp-4242-aB3xY9z", std::nullopt},
      {"quorvel-comp-42x2-aB3xY9", std::nullopt},
      {"quorvel-comp-0-aB3xY9", std::nullopt},
      {"quorvel-comp--aB3xY9", std::nullopt},
      {"quorvel-comp-", std::nullopt},
      {"quorvel-pip-lock-4242-aB3xY9", std::nullopt},  // another prefix
      {"other-4242-aB3xY9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(temp_folder_owner(c.name, "quorvel-comp-"), c.owner) << c.name;
}

TEST(Leftovers, OnlyWhatEndedProcessesLeftGoesAndLinksAreNotFollowed) {
  test::TempDir dir;
  const fs::path folder = dir / "tmp";
  const ProcessId gone = test::ended_process_id();
  ASSERT_FALSE(process_alive(gone));
  const std::string self = std::to_string(current_process_id());
  const std::string parent = std::to_string(::getppid());
  const std::string ended = std::to_string(gone);
  test::write_file(folder / ("quorvel-comp-" + ended + "-aaaaaa/p.zip"), "zip");
  test::write_file(folder / ("quorvel-comp-" + ended + "-bbbbbb"), "a file");
  test::write_file(folder / "quorvel-comp-cccccc/deep/x.whl", "old build");
  test::write_file(folder / "quorvel-comp-hhhhhh/x.whl", "old build, maybe still at work");
  fs::last_write_time(folder / "quorvel-comp-cccccc", fs::file_time_type::clock::now() - 2h);
  test::write_file(folder / ("quorvel-comp-" + self + "-dddddd/mine"), "in use");
  test::write_file(folder / ("quorvel-comp-" + parent + "-eeeeee/theirs"), "in use");
  test::write_file(folder / "unrelated-ffffff/keep", "keep");
  test::write_file(dir / "outside/precious", "keep");
  fs::create_directory_symlink(dir / "outside", folder / ("quorvel-comp-" + ended + "-gggggg"));

  EXPECT_EQ(remove_leftovers(folder, [](std::string_view name) { return temp_folder_owner(name, "quorvel-comp-"); }), 4);
  std::vector<std::string> kept{"quorvel-comp-" + parent + "-eeeeee", "quorvel-comp-" + self + "-dddddd",
                                "quorvel-comp-hhhhhh", "unrelated-ffffff"};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(test::file_names(folder), kept);
  EXPECT_EQ(test::read_file(dir / "outside/precious"), "keep");
  EXPECT_EQ(remove_leftovers(dir / "missing", [](std::string_view) { return std::optional<ProcessId>(1); }), 0);
}

TEST(Leftovers, TemporaryFoldersAreNamedForThisProcessAndPrivate) {
  test::TempDir dir;
  const test::ScopedEnv temp("TMPDIR", dir.path().string());
  std::error_code ec;
  const fs::path made = make_temp_folder("quorvel-pip-lock-", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(made.parent_path(), dir.path());
  EXPECT_EQ(temp_folder_owner(made.filename().string(), "quorvel-pip-lock-"), current_process_id());
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
  // Its own folder stays; another's that ended goes.
  fs::create_directory(dir / ("quorvel-pip-lock-" + std::to_string(test::ended_process_id()) + "-zzzzzz"));
  EXPECT_EQ(remove_leftover_temp_folders("quorvel-pip-lock-"), 1);
  EXPECT_TRUE(fs::is_directory(made));
}

}  // namespace
}  // namespace quorvel::platform
