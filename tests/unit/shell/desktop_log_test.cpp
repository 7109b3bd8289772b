#include "shell/desktop_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "shell_fixtures.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::read_file;
using test::write_file;

std::vector<std::string> lines_of(const fs::path& p) {
  std::istringstream in(read_file(p));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DesktopLog, LineFormat) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  append_desktop_log(*state, "hello 羽澄");
  append_desktop_log(*state, "two\nlines");
  EXPECT_EQ(state->log_line_count.load(), 2u);
  const auto lines = lines_of(desktop_log_path(*state));
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z hello 羽澄$)");
  EXPECT_TRUE(std::regex_match(lines[0], stamp)) << lines[0];
  EXPECT_EQ(lines[1].substr(24), " two");
  EXPECT_EQ(lines[2], "lines");
}

TEST(DesktopLog, SizeRotationEveryFiveHundredLines) {
  struct Case {
    std::uintmax_t size;
    std::uint64_t lines_before;  // lines already written by this run
    bool rotated;
  };
  const std::vector<Case> cases = {
      {kLogRunningLimit, 499, false},      // the 500th line checks: exactly the limit stays
      {kLogRunningLimit + 1, 499, true},   // one byte more moves at the 500th line
      {kLogRunningLimit + 1, 500, false},  // the 501st line does not check
      {kLogRunningLimit + 1, 999, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto state = testing::state_in(dir.path());
    const fs::path log = desktop_log_path(*state);
    const fs::path older = log.string() + ".1";
    write_file(log, std::string(c.size, 'x'));
    write_file(older, "older");
    state->log_line_count = c.lines_before;
    append_desktop_log(*state, "next");
    EXPECT_EQ(read_file(older) != "older", c.rotated) << c.size << " after " << c.lines_before;
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(older), c.size);
      EXPECT_EQ(lines_of(log).size(), 1u) << "the checking line starts the new file";
    } else {
      EXPECT_EQ(fs::file_size(log), c.size + 24 + 1 + 4 + 1);
    }
  }
}

TEST(DesktopLog, StartRotationReplacesTheOlderCopy) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  const fs::path log = desktop_log_path(*state);
  write_file(log, std::string(3 * 1024 * 1024, 'x'));
  write_file(fs::path(log.string() + ".1"), "older");
  rotate_desktop_log(*state, kLogStartLimit);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(fs::path(log.string() + ".1")), 3u * 1024 * 1024);
  rotate_desktop_log(*state, kLogStartLimit);  // nothing to rotate: no failure
}

TEST(DesktopLog, FailedMoveEmptiesTheLog) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  const fs::path log = desktop_log_path(*state);
  write_file(log, std::string(100, 'x'));
  // An older copy that is a non-empty folder can neither be removed nor replaced.
  write_file(fs::path(log.string() + ".1") / "keep", "k");
  rotate_desktop_log(*state, 10);
  EXPECT_EQ(fs::file_size(log), 0u);
  append_desktop_log(*state, "after");
  EXPECT_EQ(lines_of(log).size(), 1u);
}

TEST(DesktopLog, RecreatesItsFolder) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  fs::remove_all(state->desktop_data_dir);
  append_desktop_log(*state, "back");
  EXPECT_EQ(lines_of(desktop_log_path(*state)).size(), 1u);
}

TEST(DesktopLog, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) append_desktop_log(*state, "t" + std::to_string(t) + " " + payload);
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = lines_of(desktop_log_path(*state));
  ASSERT_EQ(lines.size(), 1200u);
  for (const auto& line : lines) ASSERT_EQ(line.size(), 24 + 1 + 3 + payload.size()) << line.substr(0, 40);
  EXPECT_EQ(state->log_line_count.load(), 1200u);
}

}  // namespace
}  // namespace quorvel::shell
