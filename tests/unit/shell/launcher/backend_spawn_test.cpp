/*
 * Checks how the backend child is launched: the exact order of its environment variables, and the
 * pump that turns a pipe into clean lines. It also checks the arguments, working folder and
 * inherited environment that spawn_backend gives a shell script, and that kill_process_tree also
 * ends the script's background grandchild. Lines collects sink output under a mutex and signals a
 * condition variable, because the pumps call the sink from their own threads.
 */
#include "shell/launcher/backend_spawn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "test_support.h"

namespace quorvel::shell {
namespace {
namespace fs = std::filesystem;

// Collects sink lines from any thread.
struct Lines {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  LineSink sink() {
    // The sink captures `this`, so the Lines object must outlive every pump that holds the sink.
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      changed.notify_all();
    };
  }
  // Waits until a line satisfies `pred` (the pumps run on their own threads).
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred) {
    std::unique_lock lock(mutex);
    // The wait is capped at 20 s and returns false on timeout, so a missing line fails the
    // assertion instead of hanging.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return pred(lines); });
  }
};

TEST(BackendSpawn, EnvironmentFollowsTheContractInOrder) {
  BackendLaunch l;
  l.port = 8795;
  l.comfy_port = 18888;
  l.engine_root = "/e/ComfyUI";
  l.config_dir = "/c";
  l.cache_dir = "/d/thumbnails";
  l.update_dir = "/d/updates";
  // The 42 becomes QUORVEL_PARENT_PID. The comparison is against a vector, so the order of the
  // pairs matters as well as their values.
  const auto env = backend_environment(l, 42);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"PYTHONUTF8", "1"},          {"PYTHONIOENCODING", "utf-8"},        {"QUORVEL_PORT", "8795"},
      {"QUORVEL_COMFY_PORT", "18888"}, {"QUORVEL_PARENT_PID", "42"},      {"QUORVEL_COMFY_DIR", "/e/ComfyUI"},
      {"QUORVEL_CONFIG_DIR", "/c"}, {"QUORVEL_CACHE_DIR", "/d/thumbnails"}, {"QUORVEL_UPDATE_DIR", "/d/updates"}};
  EXPECT_EQ(env, expected);
  l.desktop_token = "t";
  // The desktop token is appended as the last variable, and only once it is set.
  EXPECT_EQ(backend_environment(l, 42).back(), (std::pair<std::string, std::string>{"QUORVEL_DESKTOP_TOKEN", "t"}));
}

TEST(BackendSpawn, PumpSplitsTrimsSkipsBlankAndRepairsText) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The input mixes CRLF endings, an empty line, a whitespace-only line, trailing spaces and a
  // tab, an invalid 0xFF byte, a multibyte character, and a final line with no newline. The
  // expected output drops the blank lines, trims trailing whitespace, replaces the bad byte with
  // U+FFFD and still emits the unterminated last line.
  const std::string data = std::string("first\r\n\r\n   \nsecond  \t\nbad \xFF byte\n") + "雪\r\nlast without end";
  std::thread writer([&] {
    // Written in small pieces so lines cross read boundaries.
    for (size_t i = 0; i < data.size(); i += 3) {
      ASSERT_GE(::write(fds[1], data.data() + i, std::min<size_t>(3, data.size() - i)), 0);
    }
    ::close(fds[1]);
  });
  Lines got;
  // The pump runs on this thread until end of file, which arrives when the writer closes the write
  // end.
  pump_child_output(fds[0], got.sink());
  writer.join();
  EXPECT_EQ(got.lines, (std::vector<std::string>{"first", "second", "bad \xEF\xBF\xBD byte", "雪", "last without end"}));
}

// A stand-in backend: a script that prints its arguments, folder and environment, starts a
// grandchild and waits.
fs::path stand_in_backend(const test::TempDir& dir) {
  const fs::path script = dir / "backend.sh";
  // The script echoes its arguments, working folder and three environment values, writes a
  // CR-terminated line to stderr, then starts a background sleep, prints its pid and waits.
  test::write_file(script, "#!/bin/sh\n"
                           "echo \"args $*\"\n"
                           "echo \"cwd $(pwd)\"\n"
                           "echo \"parent $QUORVEL_PARENT_PID token ${QUORVEL_DESKTOP_TOKEN:-none} site ${QUORVEL_SITE_DIR:-none}\"\n"
                           "echo 'to stderr\r' >&2\n"
                           "sleep 60 &\n"
                           "echo \"grandchild $!\"\n"
                           "wait\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(BackendSpawn, StartsInTheSiteFolderWithThePortAndStopsTheWholeTree) {
  test::TempDir dir;
  fs::create_directories(dir / "site");
  Lines got;
  BackendLaunch l;
  l.program = stand_in_backend(dir);
  l.site_dir = dir / "site";
  l.port = 8123;
  l.desktop_token = "tok";
  l.sink = got.sink();
  // The site variable is set in this process only to show that spawn_backend does not pass it on
  // (the script must print "site none"). It is removed right after the spawn.
  setenv("QUORVEL_SITE_DIR", "/elsewhere", 1);
  auto child = spawn_backend(l);
  unsetenv("QUORVEL_SITE_DIR");
  ASSERT_TRUE(child) << child.error;
  pid_t grandchild = 0;
  ASSERT_TRUE(got.wait_for([&](const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      // substr(11) skips the 11 characters of "grandchild " to leave the pid.
      if (line.rfind("grandchild ", 0) == 0) grandchild = std::stoi(line.substr(11));
    }
    // Five lines are expected: args, cwd, parent, stderr and grandchild.
    return grandchild > 0 && lines.size() >= 5;
  }));
  {
    std::lock_guard lock(got.mutex);
    const auto has = [&](const std::string& line) {
      return std::find(got.lines.begin(), got.lines.end(), line) != got.lines.end();
    };
    EXPECT_TRUE(has("args --backend 8123"));
    EXPECT_TRUE(has("cwd " + (dir / "site").string()));
    EXPECT_TRUE(has("parent " + std::to_string(::getpid()) + " token tok site none"));
    // Stderr is pumped too, and its trailing carriage return is trimmed.
    EXPECT_TRUE(has("to stderr"));
  }
  platform::Child c = std::move(*child.value);
  const pid_t pid = c.pid();
  // Both the script and its background sleep must be dead afterwards, which shows the whole
  // process tree was stopped.
  EXPECT_TRUE(kill_process_tree(c, std::chrono::milliseconds(2500)));
  EXPECT_FALSE(platform::process_alive(pid));
  EXPECT_FALSE(platform::process_alive(grandchild));
}

TEST(BackendSpawn, AProgramThatCannotStartSaysWhy) {
  BackendLaunch l;
  l.program = "/nonexistent/quorvel";
  l.site_dir = "/";
  const auto child = spawn_backend(l);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error.rfind("无法启动羽澄后台：", 0), 0u) << child.error;
}

}  // namespace
}  // namespace quorvel::shell
