// One installer at a time across backend runs: an installer left at work by a killed backend is
// waited for and ended at its own time limit with its children; a record naming a process that
// ended, or an id another process has now, holds nothing up.
#include "backend/maintenance/installer_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support.h"

namespace quorvel::backend::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in installer that writes `file` and ends.
platform::SpawnOptions quick_installer(const fs::path& file) {
  platform::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "echo ran > '" + file.string() + "'"};
  return options;
}

// The installer a killed backend left at work: it never ends on its own, nor does the child it
// started (its id in `child_file`).
platform::SpawnOptions endless_installer(const fs::path& child_file) {
  platform::SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "sleep 300 & echo $! > '" + child_file.string() + "'; wait"};
  return options;
}

TEST(InstallerRun, AnInstallerLeftAtWorkIsEndedAtItsOwnLimitWithItsChildren) {
  test::TempDir dir;
  const fs::path config = dir / "config";
  const fs::path child_file = dir / "child.pid";
  platform::Child earlier;
  ASSERT_FALSE(platform::spawn(endless_installer(child_file), earlier));
  ASSERT_TRUE(record_installer(config, earlier.pid()));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(fs::exists(child_file) && fs::file_size(child_file) > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(child_file)) << "the endless installer never started its child";
  const auto child = static_cast<platform::ProcessId>(std::stol(test::read_file(child_file)));

  int told = 0;
  bool gone_before_ours = false;
  InstallerWaits waits;
  waits.earlier_at_work = [&] { ++told; };
  waits.earlier_gone = [&] {
    gone_before_ours = !platform::process_alive(earlier.pid()) && !platform::process_alive(child) &&
                       !fs::exists(dir / "ours.txt");
  };
  const InstallerRun run = run_installer_alone(config, quick_installer(dir / "ours.txt"), 1500ms, waits);
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(gone_before_ours);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(test::read_file(dir / "ours.txt"), "ran\n");
  EXPECT_FALSE(fs::exists(config / kInstallerRecordFile));
  EXPECT_TRUE(earlier.wait_for(5s));
}

TEST(InstallerRun, ARecordOfNoInstallerAtWorkHoldsNothingUp) {
  test::TempDir dir;
  const fs::path config = dir / "config";
  // Another process that has the recorded id now (its start differs from the recorded one).
  platform::SpawnOptions sleeper;
  sleeper.argv = {"sleep", "60"};
  platform::Child other;
  ASSERT_FALSE(platform::spawn(sleeper, other));
  // A process that ended.
  platform::Child ended;
  ASSERT_FALSE(platform::spawn(quick_installer(dir / "ended.txt"), ended));
  ASSERT_TRUE(ended.wait_for(30s));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    const char* name;
    std::string record;
  };
  const Case cases[] = {
      {"its id taken by another process", nlohmann::json{{"pid", other.pid()}, {"started", now - 1000}}.dump()},
      {"a process that ended", nlohmann::json{{"pid", ended.pid()}, {"started", now}}.dump()},
      {"damaged", "{\"pid\": "},
  };
  for (const Case& c : cases) {
    test::write_file(config / kInstallerRecordFile, c.record);
    int told = 0;
    const InstallerRun run =
        run_installer_alone(config, quick_installer(dir / "ours.txt"), 60s, {[&] { ++told; }, {}, {}});
    EXPECT_EQ(told, 0) << c.name;
    EXPECT_EQ(run.exit_code, 0) << c.name;
    EXPECT_FALSE(fs::exists(config / kInstallerRecordFile)) << c.name;
  }
  EXPECT_TRUE(platform::process_alive(other.pid()));
  platform::stop_process_tree(other, 2s);
}

}  // namespace
}  // namespace quorvel::backend::maintenance
