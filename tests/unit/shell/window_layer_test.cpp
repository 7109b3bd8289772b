/*
 * Tests the headless window layer's thread rules and its stock page calls. Calls made from other
 * threads are carried to the UI thread that runs the layer's loop. Hooks reached directly off that
 * thread are refused and counted. A value call gives up after kUiWait when no loop answers.
 * RunningLayer starts the loop on a thread of its own and blocks until the loop's start callback
 * fires, so no test posts work before the loop exists. Its destructor exits the loop and joins the
 * thread.
 */
#include "shell/window_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "shell/config/context.h"
#include "shell/headless_window.h"

namespace quorvel::shell {
namespace {

WindowSpec spec(const std::string& label) {
  WindowSpec s;
  s.label = label;
  s.url = "quorvel://localhost/launcher.html";
  return s;
}

// Runs the layer's loop on a thread of its own, as the program does on its main thread.
struct RunningLayer {
  HeadlessWindowLayer windows;
  std::promise<void> started;
  std::thread loop;
  RunningLayer() {
    auto ready = started.get_future();
    loop = std::thread([this] {
      windows.run([this] {
        started.set_value();
        return true;
      }, [] {});
    });
    // This blocks until the loop has run the start callback, so calls made right after
    // construction have a UI thread to reach.
    ready.wait();
  }
  ~RunningLayer() {
    // exit(0) stops the loop so that join can return. Without it the destructor would block
    // forever.
    windows.exit(0);
    loop.join();
  }
};

TEST(WindowLayerThreads, CallsFromOtherThreadsAreCarriedOutOnTheUiThread) {
  RunningLayer r;
  ASSERT_TRUE(r.windows.create_window(spec("main"), {}));  // a value call: waits for the UI thread
  EXPECT_TRUE(r.windows.has_window("main"));
  std::thread worker([&] {
    r.windows.show("main");
    r.windows.set_title("main", "t");
    r.windows.emit("main", "splash:progress", {{"value", 16}});
    EXPECT_TRUE(r.windows.eval("main", "1"));
    EXPECT_EQ(r.windows.current_url("main"), "quorvel://localhost/launcher.html");
  });
  worker.join();
  std::promise<std::optional<std::string>> url;
  // The async form hands the URL to a callback instead of blocking, so the test collects it
  // through a promise.
  r.windows.current_url_async("main", [&](std::optional<std::string> u) { url.set_value(u); });
  EXPECT_EQ(url.get_future().get(), "quorvel://localhost/launcher.html");
  // sync with an empty task waits until the work queued by the worker has run, so the checks after
  // it see the effects.
  r.windows.sync([] {});
  // A count of zero shows that every hook ran on the UI thread.
  EXPECT_EQ(r.windows.off_thread_calls(), 0);
  EXPECT_TRUE(r.windows.window("main")->visible);
  EXPECT_EQ(r.windows.window("main")->title, "t");
}

// A hook reached off the UI thread fails as a toolkit would, and is counted.
class Leaky : public HeadlessWindowLayer {
 public:
  // Calling the hook directly skips the hop to the UI thread that the public calls make.
  void show_directly(const std::string& label) { do_show(label); }
};

TEST(WindowLayerThreads, TheHeadlessLayerRefusesHooksOffItsUiThread) {
  Leaky windows;
  ASSERT_TRUE(windows.create_window(spec("main"), {}));
  std::thread([&] { windows.show_directly("main"); }).join();
  // The stray call is counted once and its effect is dropped, so the window stays hidden.
  EXPECT_EQ(windows.off_thread_calls(), 1);
  EXPECT_FALSE(windows.window("main")->visible);
}

TEST(WindowLayerThreads, AValueCallWhoseUiThreadNeverAnswersGivesUpAfterTheWait) {
  HeadlessWindowLayer windows;  // its loop never runs: nothing answers
  std::optional<std::string> url = "unset";
  const auto start = std::chrono::steady_clock::now();
  std::thread([&] { url = windows.current_url("main"); }).join();
  EXPECT_EQ(url, std::nullopt);
  // The call must have waited at least kUiWait before it returned nullopt.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kUiWait);
}

TEST(WindowLayerThreads, TheNativeQuestionIsAskedOnTheUiThreadAndAnswered) {
  RunningLayer r;
  r.windows.set_confirm_answer(true);
  bool answer = false;
  // confirm blocks the worker thread until the UI thread gives the preset answer.
  std::thread([&] { answer = r.windows.confirm({"main", "要离开羽澄吗？", "", "退出软件", "取消"}); }).join();
  EXPECT_TRUE(answer);
  EXPECT_EQ(r.windows.off_thread_calls(), 0);
  // Asked on the UI thread itself the answer could never come: refused at once.
  bool on_ui = true;
  r.windows.sync([&] { on_ui = r.windows.confirm({}); });
  EXPECT_FALSE(on_ui);
}

TEST(WindowLayerStockCalls, DraggingAndListeningFollowThePermissionTables) {
  HeadlessWindowLayer windows;
  ASSERT_TRUE(windows.create_window(spec("splash"), {}));
  // The bound handler never calls its reply, so each reply seen below comes from the layer itself.
  windows.bind(config::build_shell_context().permissions, [](const PageCall&, PageReply) { return false; });
  const config::PageOrigin packaged{true, "quorvel://localhost/splash.html"};
  const config::PageOrigin remote{false, "http://127.0.0.1:8795/"};
  struct Case {
    std::string window;
    config::PageOrigin page;
    std::string command;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"splash", packaged, std::string(kStockDragCall), true},
      {"main", remote, std::string(kStockDragCall), false},  // remote pages never drag
      {"main", remote, std::string(kStockListenCall), true},
      {"splash", remote, std::string(kStockListenCall), false},
      {"other", packaged, std::string(kStockListenCall), false},
  };
  for (const Case& c : cases) {
    int replies = 0;
    windows.page_call({c.window, c.page, c.command, {}}, [&](bool ok, nlohmann::json) {
      ++replies;
      EXPECT_EQ(ok, c.ok) << c.window << " " << c.command << " " << c.page.url;
    });
    // Each call gets exactly one reply, whether it is allowed or refused.
    EXPECT_EQ(replies, 1);
  }
  const auto journal = windows.journal();
  // Only the allowed drag, from the packaged splash page, reaches a window, so the journal holds
  // one drag entry.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "drag splash"), 1);
}

TEST(WindowLayerStockCalls, AHandlerThatThrowsAfterReplyingSettlesOnce) {
  HeadlessWindowLayer windows;
  // The handler replies first and then throws. The layer must not reply a second time, and the
  // exception must not escape page_call.
  windows.bind(config::build_shell_context().permissions, [](const PageCall&, PageReply reply) -> bool {
    reply(true, nullptr);
    throw std::runtime_error("late");
  });
  int replies = 0;
  windows.page_call({"main", {true, "quorvel://localhost/launcher.html"}, "desktop_exit_opened", {}},
                    [&](bool ok, nlohmann::json) {
                      ++replies;
                      EXPECT_TRUE(ok);
                    });
  EXPECT_EQ(replies, 1);
}

}  // namespace
}  // namespace quorvel::shell
