/*
 * Checks how the shell decides whether a server on its backend port is its own: the desktop token,
 * the proof a backend answers with, the site build fingerprint, foreign servers, adopting another
 * settings folder, and the recovery helper that inspects and stops an old backend. The third
 * argument of probe_running_backend switches between a first check, which turns a mismatch into a
 * ShellError, and the wait loop, which mostly reports it as false ("not ours yet"). LiveBackend
 * starts a real backend from the built executable over a fake engine, and its ChildGuard stops
 * that backend when the struct is destroyed.
 */
#include "shell/launcher/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/desktop_proof.h"
#include "launcher_fixtures.h"

namespace quorvel::shell {
namespace {
namespace fs = std::filesystem;
using testing::ChildGuard;

// This program's backend for a fresh engine, serving on the state's port (with `token`, or
// the shell's own secret).
struct LiveBackend {
  // Member order matters: state and root are built from dir, and child is created in the
  // constructor from state and root, so dir must come first.
  test::TempDir dir;
  std::shared_ptr<SharedState> state = testing::launcher_state(dir.path());
  fs::path root = testing::fake_engine(dir / "engine");
  platform::Child child;
  // Declared after child so that it is destroyed first, stopping the backend before the temporary
  // folder is removed.
  ChildGuard guard{child};

  // With no token, the backend gets desktop_token(*state), the same secret the shell checks
  // against; any other token gives a backend whose proof cannot match.
  explicit LiveBackend(std::optional<std::string> token = std::nullopt)
      : child(testing::start_backend(*state, root, token ? *token : desktop_token(*state))) {}
  // wait_listening tries up to 400 times, each a 50 ms connect probe plus a 25 ms sleep, so it
  // gives up after about 30 seconds.
  bool listening() const { return testing::wait_listening(state->backend_port); }
  // References into this LiveBackend, so tests can unpack them with a structured binding; they are
  // valid only while the LiveBackend lives.
  struct Parts {
    test::TempDir& dir;
    std::shared_ptr<SharedState>& state;
    const fs::path& root;
    platform::Child& child;
  };
  Parts parts() { return {dir, state, root, child}; }
};

// Probes until the backend answers (or the probe fails), as the wait loop does.
Outcome<bool> probe_until_answer(SharedState& state, const fs::path& root) {
  // Up to 300 tries 50 ms apart (about 15 s plus probe time); an error or a true answer ends the
  // loop at once, and only false keeps it going.
  for (int i = 0; i < 300; ++i) {
    auto r = probe_running_backend(state, root, false, testing::env_of({}));
    // In wait-loop mode false means "not ours yet", so only an error or a confirmed backend is
    // worth returning early.
    if (!std::holds_alternative<bool>(r) || std::get<bool>(r)) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Running out of tries looks the same as a backend that never became ours.
  return false;
}

// The token is 64 characters long, the same on every later call, and its file keeps no group or
// other permission bits.
TEST(Identity, TheTokenIsMadeOncePrivately) {
  test::TempDir dir;
  auto state = testing::state_in(dir.path());
  const std::string token = desktop_token(*state);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(desktop_token(*state), token);
  const auto perms = fs::status(state->desktop_data_dir / "desktop-token").permissions();
  // Masking with group_all and others_all leaves none only when every permission on the file
  // belongs to the owner.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

// A backend started with the shell's own secret is reported as reusable (true) on the very first
// probe.
TEST(Identity, OurBackendWithTheSecretIsReused) {
  LiveBackend b;
  ASSERT_TRUE(b.listening());
  [[maybe_unused]] auto [dir, state, root, child] = b.parts();
  auto first = probe_running_backend(*state, root, true, testing::env_of({}));
  // The streamed message is evaluated only if the assertion fails, and then it shows why the probe
  // refused.
  ASSERT_TRUE(std::holds_alternative<bool>(first)) << std::get<ShellError>(first).message;
  EXPECT_TRUE(std::get<bool>(first));
}

TEST(Identity, ABackendWithAWrongProofIsNeitherReusedNorAdopted) {
  // 64 characters, the same length as a real token, so only its value differs from the shell's
  // secret.
  LiveBackend b{std::string(64, 'a')};
  ASSERT_TRUE(b.listening());
  [[maybe_unused]] auto [dir, state, root, child] = b.parts();
  const auto first = probe_running_backend(*state, root, true, testing::env_of({}));
  ASSERT_TRUE(std::holds_alternative<ShellError>(first));
  EXPECT_TRUE(std::get<ShellError>(first).backend_conflict);
  // The first probe marks a wrong proof as a backend conflict, with the message for an
  // incompatible or badly responding backend.
  EXPECT_EQ(std::get<ShellError>(first).message, "当前运行的羽澄后台版本不兼容或响应异常。");
  // In the wait loop it is only "not ours yet".
  const auto later = probe_running_backend(*state, root, false, testing::env_of({}));
  ASSERT_TRUE(std::holds_alternative<bool>(later));
  EXPECT_FALSE(std::get<bool>(later));
}

TEST(Identity, AnotherBuildIsAConflictEvenInTheWaitLoop) {
  LiveBackend b;
  ASSERT_TRUE(b.listening());
  [[maybe_unused]] auto [dir, state, root, child] = b.parts();
  // The shell's own build is cleared after the backend was started with the real site, so the two
  // builds no longer match.
  state->site_build.clear();  // the shell could not compute its own fingerprint
  // The wait loop is used because it keeps polling through false answers; a build mismatch must
  // still come back as a conflict error, not as false.
  const auto later = probe_until_answer(*state, root);
  ASSERT_TRUE(std::holds_alternative<ShellError>(later));
  EXPECT_TRUE(std::get<ShellError>(later).backend_conflict);
  EXPECT_EQ(std::get<ShellError>(later).message, "当前运行的羽澄后台与软件版本不同。");
}

// The fake server runs inside this test process, so the owner named in the message is the test
// executable itself: its file name from /proc/self/exe and getpid().
TEST(Identity, AForeignServerOnThePortIsNamed) {
  test::TempDir dir;
  auto state = testing::launcher_state(dir.path());
  test::FakeHttpServer foreign({});
  state->backend_port = static_cast<std::uint16_t>(foreign.port());
  const auto first = probe_running_backend(*state, dir / "x", true, testing::env_of({}));
  ASSERT_TRUE(std::holds_alternative<ShellError>(first));
  const ShellError& f = std::get<ShellError>(first);
  // A foreign program on the port is not a backend conflict; only the message names it.
  EXPECT_FALSE(f.backend_conflict);
  const std::string name = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(f.message, std::to_string(foreign.port()) + " 端口已被其他程序占用：" + name + "（PID " +
                           std::to_string(::getpid()) + "）。请先关闭该程序后再重试。");
  // Inside the wait loop the same answer only means "not yet".
  const auto later = probe_running_backend(*state, dir / "x", false, testing::env_of({}));
  // std::get<bool> throws if the wait-loop answer were an error, which would fail the test.
  EXPECT_FALSE(std::get<bool>(later));
}

// With nothing listening, the first probe returns false instead of an error.
TEST(Identity, NothingOnThePortIsNotUsableYet) {
  test::TempDir dir;
  auto state = testing::launcher_state(dir.path());
  const auto first = probe_running_backend(*state, dir / "x", true, testing::env_of({}));
  EXPECT_FALSE(std::get<bool>(first));
  // The last argument of describe_port_owner picks between the generic "port taken by another
  // program" text (false) and the "old backend still running" text (true).
  EXPECT_EQ(describe_port_owner(state->exe_path, state->backend_port, state->comfy_port, false),
            std::to_string(state->backend_port) + " 端口已被其他程序占用，请先关闭占用该端口的程序后再重试。");
  EXPECT_EQ(describe_port_owner(state->exe_path, state->backend_port, state->comfy_port, true),
            "当前运行的是旧版羽澄后台，请关闭旧后台后重试。");
}

// The backend is first confirmed as ours. Then the shell's settings folder is moved elsewhere and
// the folder is also forced through the environment, so the running backend's folder is refused
// instead of adopted.
TEST(Identity, AnotherConfigurationFolderIsRefusedWithTheOverride) {
  LiveBackend b;
  ASSERT_TRUE(b.listening());
  [[maybe_unused]] auto [dir, state, root, child] = b.parts();
  ASSERT_TRUE(std::get<bool>(probe_until_answer(*state, root)));
  state->config_dir.set(dir / "another");
  const auto refused = probe_running_backend(*state, root, true, testing::env_of({{"QUORVEL_CONFIG_DIR", "/x"}}));
  EXPECT_EQ(std::get<ShellError>(refused).message,
            "网站后台正在使用另一套设置。请关闭对应的网站后台后重试；无需关闭 ComfyUI。");
}

// A backend of ours whose settings folder differs from the shell's, but whose settings.json names
// this engine and its models and output folders, is adopted: the shell switches to that folder,
// records it with the engine root in desktop-settings.json, and logs the reuse.
TEST(Identity, OurBackendServingThisEnginesSettingsIsAdopted) {
  test::TempDir dir;
  auto state = testing::launcher_state(dir.path());
  const fs::path root = testing::fake_engine(dir / "engine");
  fs::create_directories(root / "models");
  fs::create_directories(root / "output");
  const fs::path theirs = dir / "their-settings";
  test::write_file(theirs / "settings.json", nlohmann::json{{"comfy_dir", root.string()},
                                                            {"models_dir", (root / "models").string()},
                                                            {"output_dir", (root / "output").string()}}
                                                 .dump());
  const fs::path ours = state->current_config_dir();
  // The folder is swapped only around the spawn: the backend is started with `theirs` while the
  // shell goes back to `ours` before probing.
  state->config_dir.set(theirs);
  platform::Child child = testing::start_backend(*state, root, desktop_token(*state));
  ChildGuard guard{child};
  state->config_dir.set(ours);
  ASSERT_TRUE(testing::wait_listening(state->backend_port));
  const auto first = probe_running_backend(*state, root, true, testing::env_of({}));
  ASSERT_TRUE(std::holds_alternative<bool>(first)) << std::get<ShellError>(first).message;
  EXPECT_TRUE(std::get<bool>(first));
  // Both sides go through normalize_path_text so the comparison does not depend on how each path
  // was spelled.
  EXPECT_EQ(normalize_path_text(state->current_config_dir().string()), normalize_path_text(theirs.string()));
  const auto record = nlohmann::json::parse(test::read_file(state->desktop_data_dir / "desktop-settings.json"));
  EXPECT_EQ(record["root"], root.string());
  EXPECT_EQ(normalize_path_text(record["backendConfigDir"].get<std::string>()), normalize_path_text(theirs.string()));
  EXPECT_NE(test::read_file(state->desktop_data_dir / "desktop.log").find("Reusing verified website backend"),
            std::string::npos);

  // Another engine's settings there: not adopted.
  state->config_dir.set(ours);
  // The adopted folder's settings name `root`, not "elsewhere", so probing for another engine is
  // refused.
  const auto other = probe_running_backend(*state, dir / "elsewhere", true, testing::env_of({}));
  EXPECT_EQ(std::get<ShellError>(other).message,
            "网站后台正在使用另一套设置。请关闭对应的网站后台后重试；无需关闭 ComfyUI。");
}

// The executable's recovery helper, in "inspect" mode, finds the running backend by its ports and
// reports its pid. Stopping it with that identity ends the child within 5 s.
TEST(Identity, RecoveryHelperInspectsAndStopsAnOldBackend) {
  LiveBackend b;
  ASSERT_TRUE(b.listening());
  [[maybe_unused]] auto [dir, state, root, child] = b.parts();
  const auto inspected = run_recovery_helper(state->exe_path, "inspect", std::nullopt, state->backend_port,
                                             state->comfy_port);
  ASSERT_TRUE(inspected) << inspected.error;
  EXPECT_EQ((*inspected)["pid"], child.pid());
  // The inspected identity is stored as the state's old-backend record before the stop is
  // requested.
  state->old_backend_info.set(*inspected);
  const auto reply = stop_old_backend_task(*state, *inspected);
  EXPECT_EQ(reply, nlohmann::json({{"ok", true}}));
  EXPECT_TRUE(child.wait_for(std::chrono::seconds(5)).has_value());
  // A second stop with the same, now stale, identity fails with the helper's words.
  const auto again = stop_old_backend_task(*state, *inspected);
  EXPECT_EQ(again["ok"], false);
  EXPECT_FALSE(again["error"].get<std::string>().empty());
}

// Helper output is accepted only as exactly one JSON document. A warning line before the JSON, or
// a helper that outlives its timeout, gives the "cannot confirm the old backend's state" text. A
// document with ok false gives the "cannot handle the old backend" text.
TEST(Identity, RecoveryOutputThatIsNotOneJsonDocumentIsUnclear) {
  test::TempDir dir;
  const fs::path helper = dir / "helper";
  test::write_file(helper, "#!/bin/sh\necho 'warning: something'\necho '{\"ok\": true, \"result\": 1}'\n");
  // owner_all makes the script executable so the helper can be run directly.
  fs::permissions(helper, fs::perms::owner_all);
  EXPECT_EQ(run_recovery_helper(helper, "inspect", std::nullopt, 1, 2).error, "无法确认旧后台状态，请手动检查。");
  test::write_file(helper, "#!/bin/sh\necho '{\"ok\": false}'\n");
  EXPECT_EQ(run_recovery_helper(helper, "inspect", std::nullopt, 1, 2).error, "无法处理旧后台");
  test::write_file(helper, "#!/bin/sh\nsleep 60\n");
  // A 300 ms limit against a 60 s sleep forces the timeout path.
  EXPECT_EQ(run_recovery_helper(helper, "inspect", std::nullopt, 1, 2, std::chrono::milliseconds(300)).error,
            "无法确认旧后台状态，请手动检查。");
}

}  // namespace
}  // namespace quorvel::shell
