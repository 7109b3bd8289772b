/*
 * Checks that app_apply_update runs its injected ApplyUpdateSteps hooks in order: stage, stop the
 * backend, start the helper, then exit after a delay. ApplyUpdateWorld records each hook call in
 * `steps` and counts backend restarts, so the tests can check both the order and what happens
 * after a failure. Success must leave the state quitting and updating and tell the host to exit
 * with 0. Each failure must clear updating and delete the staged helper file. A failure to start
 * the helper must also restart the backend once. The last test runs
 * restart_backend_after_failed_update against a real engine folder.
 */
#include "shell/launcher/apply_update.h"

#include <gtest/gtest.h>

#include "common/file_text.h"
#include "launcher_fixtures.h"
#include "shell/desktop_log.h"
#include "shell/desktop_settings.h"

namespace quorvel::shell {
namespace {
namespace fs = std::filesystem;

struct ApplyUpdateWorld {
  test::TempDir dir;
  std::shared_ptr<SharedState> state = testing::launcher_state(dir.path());
  testing::RecordingHost host;
  fs::path helper = dir / "app" / "quorvel.update.exe";
  std::vector<std::string> steps;
  std::atomic<int> restarts{0};
  ApplyUpdateSteps hooks;

  ApplyUpdateWorld() {
    hooks.stage = [this](const SharedState&) {
      steps.push_back("stage");
      // The stage hook writes the helper file, so the failure cases can prove it was deleted
      // again.
      test::write_file(helper, "x");
      // Version "1.2.0" is the one the success test later looks for in the desktop log.
      return Result<StagedUpdate>::ok({helper, "1.2.0", 1, std::string(64, 'a')});
    };
    hooks.stop_backend = [this](SharedState&) -> std::optional<std::string> {
      steps.push_back("stop");
      return std::nullopt;
    };
    hooks.start_helper = [this](const SharedState&, const StagedUpdate&) {
      steps.push_back("helper");
      return std::error_code();
    };
    hooks.exit_after_delay = [this] { steps.push_back("exit"); };
    // Restarts are counted atomically because the restart can happen off the test thread.
    hooks.restart_backend = [this](std::shared_ptr<SharedState>) { ++restarts; };
  }
  std::string log() { return read_file_bytes(desktop_log_path(*state)).value_or(""); }
};

TEST(ApplyUpdate, StartsTheHelperAndLeaves) {
  ApplyUpdateWorld w;
  const auto reply = app_apply_update(w.state, w.host, w.hooks);
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, true);
  // The later steps can finish after app_apply_update returns, so this polls for up to 200 × 5 ms
  // = 1 s until all four steps are recorded.
  for (int i = 0; i < 200 && w.steps.size() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(w.steps, (std::vector<std::string>{"stage", "stop", "helper", "exit"}));
  EXPECT_TRUE(w.state->quitting);
  EXPECT_TRUE(w.state->updating);
  EXPECT_TRUE(w.host.has("exit 0"));
  EXPECT_NE(w.log().find("Applying single-EXE self-update to v1.2.0"), std::string::npos);
  // A second apply while leaving does nothing and says so.
  EXPECT_EQ(app_apply_update(w.state, w.host, w.hooks).value, "程序正在退出，暂时无法安装更新。");
  // The count is still 4, which shows the refused second call ran no hook at all.
  EXPECT_EQ(w.steps.size(), 4u);
}

TEST(ApplyUpdate, FailuresReturnToNormalRunning) {
  {
    ApplyUpdateWorld w;
    w.hooks.stage = [](const SharedState&) { return Result<StagedUpdate>::fail("更新记录不完整，请重新下载更新。"); };
    const auto reply = app_apply_update(w.state, w.host, w.hooks);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "更新记录不完整，请重新下载更新。");
    EXPECT_FALSE(w.state->updating);
    EXPECT_NE(w.log().find("Stage self-update failed: 更新记录不完整"), std::string::npos);
  }
  {
    ApplyUpdateWorld w;
    w.hooks.stop_backend = [](SharedState&) -> std::optional<std::string> { return "当前有 2 个模型正在下载，请等待完成或暂停后再更新。"; };
    const auto reply = app_apply_update(w.state, w.host, w.hooks);
    EXPECT_EQ(reply.value, "当前有 2 个模型正在下载，请等待完成或暂停后再更新。");
    // The helper was staged before the backend refused to stop, so its absence shows the refusal
    // removed it.
    EXPECT_FALSE(fs::exists(w.helper));
    EXPECT_FALSE(w.state->updating);
    EXPECT_FALSE(w.state->quitting);
  }
  {
    ApplyUpdateWorld w;
    w.hooks.start_helper = [](const SharedState&, const StagedUpdate&) {
      return std::make_error_code(std::errc::permission_denied);
    };
    const auto reply = app_apply_update(w.state, w.host, w.hooks);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value.get<std::string>().rfind("无法启动更新替换程序：", 0), 0u);
    EXPECT_FALSE(w.state->quitting);
    EXPECT_FALSE(w.state->updating);
    EXPECT_FALSE(fs::exists(w.helper));
    // The backend restart after a failed helper start happens asynchronously, so this polls up to
    // 1 s for exactly one restart.
    for (int i = 0; i < 200 && w.restarts == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(w.restarts, 1);
    EXPECT_FALSE(w.host.has("exit"));
  }
  {
    ApplyUpdateWorld w;
    // The quitting and updating guards are both checked before any hook runs, as the empty `steps`
    // at the end confirms.
    w.state->quitting = true;
    EXPECT_FALSE(app_apply_update(w.state, w.host, w.hooks).ok);
    w.state->quitting = false;
    w.state->updating = true;
    EXPECT_EQ(app_apply_update(w.state, w.host, w.hooks).value, "更新正在进行中，请稍候。");
    EXPECT_TRUE(w.steps.empty());
  }
}

TEST(ApplyUpdate, TheBackendIsStartedAgainAfterAFailedHelperStart) {
  test::TempDir dir;
  auto state = testing::launcher_state(dir.path());
  const fs::path root = testing::fake_engine(dir / "engine");
  write_desktop_settings(*state, {{"root", root.string()}});
  restart_backend_after_failed_update(state);
  // The relaunched backend must actually listen on the state's port, and its child must be stored
  // in state->backend_child.
  ASSERT_TRUE(testing::wait_listening(state->backend_port));
  EXPECT_TRUE(state->backend_child.with([](auto& c) { return c.has_value(); }));
  // The child is taken out and its whole tree stopped so that no process outlives the test.
  platform::Child child = *std::move(state->backend_child.take());
  platform::stop_process_tree(child, std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace quorvel::shell
