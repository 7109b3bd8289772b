/*
 * Checks that WindowLauncherHost forwards status, progress and navigation to a HeadlessWindowLayer
 * whose event loop runs on its own thread, and that raising the boot signal twice leaves it ready.
 * LoopWorld starts the loop, creates only a "main" window and tears the loop down at the end.
 */
#include "shell/launcher/launcher_host.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/headless_window.h"
#include "shell/shell_fixtures.h"

namespace quorvel::shell {
namespace {

// Runs the headless event loop on its own thread, as the program's main thread would.
struct LoopWorld {
  test::TempDir dir;
  std::shared_ptr<SharedState> state = testing::state_in(dir.path());
  HeadlessWindowLayer windows;
  WindowLauncherHost host{windows};
  std::thread loop;
  int code = -1;

  // The constructor blocks on the future until the loop's setup has created the main window. This
  // also keeps the local promise alive while the loop thread still uses it.
  LoopWorld() {
    std::promise<void> ready;
    auto started = ready.get_future();
    loop = std::thread([this, &ready] {
      code = windows.run(
          [&] {
            WindowSpec spec;
            spec.label = "main";
            windows.create_window(spec, {});
            ready.set_value();
            return true;
          },
          [] {});
    });
    started.wait();
  }
  // exit(0) makes run return, so the join can finish.
  ~LoopWorld() {
    windows.exit(0);
    loop.join();
  }
  // Window calls are applied on the loop thread, so the journal is polled up to 200 times at 5 ms
  // (about 1 s).
  bool journal_has(const std::string& entry) {
    for (int i = 0; i < 200; ++i) {
      const auto j = windows.journal();
      if (std::find(j.begin(), j.end(), entry) != j.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST(LauncherHost, WindowCallsRunOnTheEventThread) {
  LoopWorld w;
  EXPECT_TRUE(w.host.has_window("main"));
  // With no splash window, splash progress is dropped, and navigating the splash returns an error
  // instead of nullopt.
  EXPECT_FALSE(w.host.has_window("splash"));
  emit_launcher_status(*w.state, w.host, "正在打开羽澄", "正在准备工作区。");
  emit_splash_progress(*w.state, w.host, 76, "正在启动本地后台");  // no splash: nothing sent
  EXPECT_TRUE(w.journal_has(R"(emit main launcher:status {"error":false,"message":"正在准备工作区。","title":"正在打开羽澄"})"));
  EXPECT_EQ(w.host.navigate("main", "http://127.0.0.1:8795"), std::nullopt);
  EXPECT_TRUE(w.journal_has("navigate main http://127.0.0.1:8795"));
  EXPECT_TRUE(w.host.navigate("splash", "http://127.0.0.1:8795").has_value());
}

// A second raise has no effect beyond the first; ready stays true.
TEST(LauncherHost, TheReadySignalIsRaisedOnce) {
  test::TempDir dir;
  auto state = testing::state_in(dir.path());
  raise_boot_signal(*state);
  raise_boot_signal(*state);
  EXPECT_TRUE(state->boot_signal.ready);
}

}  // namespace
}  // namespace quorvel::shell
