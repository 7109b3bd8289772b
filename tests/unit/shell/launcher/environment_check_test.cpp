/*
 * Checks the runtime check, which runs the engine's interpreter and judges the one line starting
 * with QUORVEL_CHECK= followed by JSON. It also checks the free-disk-space threshold and
 * switch_config_dir_for_root. That function moves the current config folder into a selected
 * engine's own settings folder and copies prompt-api.json across. The three constants are the
 * messages a failed check can return.
 */
#include "shell/launcher/environment_check.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/file_text.h"
#include "shell/desktop_log.h"
#include "shell/shell_fixtures.h"

namespace quorvel::shell {
namespace {
namespace fs = std::filesystem;

constexpr const char* kIncomplete = "运行资源不完整。请选择配套的完整运行资源包，无需自行安装命令行工具。";
constexpr const char* kUnfinished = "环境检查未完成，请重新选择完整运行资源包。";
constexpr const char* kCannotStart = "这个运行环境无法启动，请重新选择完整运行资源包。";

TEST(EnvironmentCheck, JudgesTheReportLine) {
  struct Case {
    int code;
    std::string out;
    std::optional<std::string> error;
  };
  // The prefix must start the line. Other lines and CRLF endings are tolerated, and a report
  // without "missing" counts as nothing missing. Any missing module means incomplete. Broken JSON,
  // no report or an indented prefix means unfinished. A non-zero exit code means it cannot start,
  // whatever the output says.
  const Case cases[] = {
      {0, "QUORVEL_CHECK={\"missing\": [], \"cuda\": false}\n", std::nullopt},
      {0, "Warning: old numpy\r\nQUORVEL_CHECK={\"missing\": []}\r\n", std::nullopt},
      {0, "QUORVEL_CHECK={\"cuda\": false}\n", std::nullopt},
      {0, "QUORVEL_CHECK={\"missing\": [\"onnxruntime\"]}\n", kIncomplete},
      {0, "QUORVEL_CHECK={broken\n", kUnfinished},
      {0, "nothing here\n", kUnfinished},
      {0, " QUORVEL_CHECK={\"missing\": []}\n", kUnfinished},
      {1, "QUORVEL_CHECK={\"missing\": []}\n", kCannotStart},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_runtime_check(c.code, c.out), c.error) << c.out;
}

// An interpreter stand-in: a shell script that checks its arguments and folder and prints `body`.
RuntimeLocation fake_runtime(const test::TempDir& dir, const std::string& body) {
  const fs::path root = dir / "ComfyUI";
  fs::create_directories(root);
  test::write_file(root / "main.py", "");
  // The script exits 5 to 8 unless it gets "-s -c", runs in the engine root, has PYTHONUTF8=1 and
  // has no desktop token. Any of those exits would give kCannotStart, so a clean result proves all
  // four conditions hold.
  const fs::path python = dir / "venv" / "bin" / "python";
  fs::create_directories(python.parent_path());
  test::write_file(python, "#!/bin/sh\n"
                           "[ \"$1\" = -s ] && [ \"$2\" = -c ] || exit 5\n"
                           "[ \"$(pwd)\" = \"" + root.string() + "\" ] || exit 6\n"
                           "[ \"$PYTHONUTF8\" = 1 ] || exit 7\n"
                           "[ -z \"$QUORVEL_DESKTOP_TOKEN\" ] || exit 8\n" + body);
  fs::permissions(python, fs::perms::owner_all);
  return {python, root};
}

TEST(EnvironmentCheck, RunsTheInterpreterInTheEngineFolder) {
  test::TempDir dir;
  // The token is set in this process only to show that the check removes it from the interpreter's
  // environment. Output on stderr does not affect the result.
  setenv("QUORVEL_DESKTOP_TOKEN", "secret-never-passed-on", 1);
  EXPECT_EQ(run_runtime_check(fake_runtime(dir, "echo warn >&2\necho 'QUORVEL_CHECK={\"missing\": []}'\n")),
            std::nullopt);
  unsetenv("QUORVEL_DESKTOP_TOKEN");
  test::TempDir dir2;
  EXPECT_EQ(run_runtime_check(fake_runtime(dir2, "echo 'QUORVEL_CHECK={\"missing\": [\"torch\"]}'\n")), kIncomplete);
}

TEST(EnvironmentCheck, AHungCheckIsStoppedAndReportedUnfinished) {
  test::TempDir dir;
  const RuntimeLocation rt = fake_runtime(dir, "sleep 60 & wait\n");
  // The check waits at most 300 ms. The interpreter waits on a background sleep, so it is stopped
  // and the check is reported unfinished.
  EXPECT_EQ(run_runtime_check(rt, std::chrono::milliseconds(300)), kUnfinished);
}

TEST(EnvironmentCheck, AMissingInterpreterCannotStart) {
  EXPECT_EQ(run_runtime_check({"/nonexistent/python", "/tmp"}), kCannotStart);
}

TEST(EnvironmentCheck, TheRealScriptReportsMissingModules) {
  if (!is_file("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  test::TempDir dir;
  const fs::path root = dir / "ComfyUI";
  fs::create_directories(root);
  // The script itself runs under a real interpreter and reports (this machine has no torch).
  const auto error = run_runtime_check({"/usr/bin/python3", root});
  // The result can be success or a missing-modules error depending on what is installed. The test
  // only requires that the real script started and produced a report.
  EXPECT_NE(error, std::optional<std::string>(kCannotStart));
  EXPECT_NE(error, std::optional<std::string>(kUnfinished));
}

TEST(EnvironmentCheck, DiskSpaceThreshold) {
  // check_disk_space returns true for 4.9 GiB free, and false for 5.0 GiB or when the free space
  // cannot be read.
  const auto gib = [](double v) { return static_cast<std::uint64_t>(v * static_cast<double>(1ull << 30)); };
  EXPECT_TRUE(check_disk_space("/x", [&](const fs::path&) { return gib(4.9); }));
  EXPECT_FALSE(check_disk_space("/x", [&](const fs::path&) { return gib(5.0); }));
  EXPECT_FALSE(check_disk_space("/x", [](const fs::path&) { return std::optional<std::uint64_t>(); }));
}

struct SwitchFixture {
  test::TempDir dir;
  std::shared_ptr<SharedState> state = testing::state_in(dir.path());
  fs::path engine_root = dir / "pack" / "ComfyUI";
  // The engine's settings folder sits in "quorvel_data/settings" beside the engine folder, inside
  // the same pack.
  fs::path engine_settings = dir / "pack" / "quorvel_data" / "settings";
  SwitchFixture() {
    fs::create_directories(engine_root);
    fs::create_directories(state->default_config_dir);
  }
  std::string log() const { return is_file(desktop_log_path(*state)) ? test::read_file(desktop_log_path(*state)) : ""; }
};

TEST(EnvironmentCheck, SwitchMovesToTheEngineSettingsAndCarriesTheKeyFile) {
  SwitchFixture f;
  test::write_file(f.engine_settings / "settings.json", "{}");
  test::write_file(f.state->default_config_dir / "prompt-api.json", "{\"key\":1}");
  // A settings.json in the engine's settings folder is what makes the switch happen. The key file
  // is then copied from the default folder.
  switch_config_dir_for_root(*f.state, f.engine_root, testing::env_of({}));
  EXPECT_EQ(f.state->current_config_dir(), f.engine_settings);
  EXPECT_EQ(test::read_file(f.engine_settings / "prompt-api.json"), "{\"key\":1}");
  EXPECT_NE(f.log().find("Switched standalone config_dir to match selected ComfyUI"), std::string::npos);

  // Back to an engine without its own settings: the default folder, whose key file is kept.
  test::write_file(f.engine_settings / "prompt-api.json", "{\"key\":2}");
  const fs::path other = f.dir / "other" / "ComfyUI";
  fs::create_directories(other);
  // Switching to an engine without settings returns to the default folder and does not copy the
  // engine's newer key file back.
  switch_config_dir_for_root(*f.state, other, testing::env_of({}));
  EXPECT_EQ(f.state->current_config_dir(), f.state->default_config_dir);
  EXPECT_EQ(test::read_file(f.state->default_config_dir / "prompt-api.json"), "{\"key\":1}");
}

TEST(EnvironmentCheck, SwitchStaysWithAnOverrideOrPortableOrTheSameFolder) {
  {
    SwitchFixture f;
    test::write_file(f.engine_settings / "settings.json", "{}");
    // A config-folder override in the given environment, a portable root equal to the engine root,
    // or no engine settings.json each keeps the default folder. The last case also writes no log
    // line.
    switch_config_dir_for_root(*f.state, f.engine_root, testing::env_of({{"QUORVEL_CONFIG_DIR", "/elsewhere"}}));
    EXPECT_EQ(f.state->current_config_dir(), f.state->default_config_dir);
  }
  {
    SwitchFixture f;
    test::write_file(f.engine_settings / "settings.json", "{}");
    f.state->portable_root = f.engine_root;
    switch_config_dir_for_root(*f.state, f.engine_root, testing::env_of({}));
    EXPECT_EQ(f.state->current_config_dir(), f.state->default_config_dir);
  }
  {
    SwitchFixture f;
    switch_config_dir_for_root(*f.state, f.engine_root, testing::env_of({}));
    EXPECT_EQ(f.state->current_config_dir(), f.state->default_config_dir);
    EXPECT_EQ(f.log(), "");
  }
}

TEST(EnvironmentCheck, SwitchStopsABackendChildRunningWithTheOldFolder) {
  SwitchFixture f;
  test::write_file(f.engine_settings / "settings.json", "{}");
  platform::SpawnOptions options;
  options.argv = {"/bin/sleep", "60"};
  platform::Child child;
  // platform::spawn returns an error code, so a false value means the child started.
  ASSERT_FALSE(platform::spawn(options, child));
  const pid_t pid = child.pid();
  f.state->backend_child.set(std::move(child));
  // Switching folders stops a running backend child and empties the slot, because that child was
  // started with the old folder.
  switch_config_dir_for_root(*f.state, f.engine_root, testing::env_of({}));
  EXPECT_FALSE(f.state->backend_child.take().has_value());
  EXPECT_FALSE(platform::process_alive(pid));
}

}  // namespace
}  // namespace quorvel::shell
