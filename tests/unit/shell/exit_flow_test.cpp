/*
 * Drives the exit flow through a ShellWorld. Closing the main window is held back, and the page is
 * asked, by an eval carrying a request number, to open its exit dialog. An acknowledgement naming
 * that number within kExitDialogAckWait leaves the exit to the page; otherwise a native confirm
 * question is asked. The page's choices arrive as desktop_exit_choice and end in a minimise, a
 * focus, a refusal or a quit through the engine shutdown. A signal starts the exit's time limit
 * ahead of the engine close, and quit_application runs once however many threads call it.
 */
#include "shell/exit_flow.h"

#include <gtest/gtest.h>

#include <future>

#include "shell_world.h"

namespace quorvel::shell {
namespace {

using testing::eventually;
using testing::ShellWorld;

// An engine shutdown that records its calls and answers as scripted.
struct ScriptedEngine {
  // The shared pointers let the test read the calls and change the answer after fn() has handed
  // its lambda to the world; each entry is the force flag of one call.
  std::shared_ptr<std::vector<bool>> calls = std::make_shared<std::vector<bool>>();
  std::shared_ptr<std::optional<ShellError>> answer = std::make_shared<std::optional<ShellError>>();
  std::chrono::milliseconds delay{0};
  EngineShutdown fn() const {
    return [calls = calls, answer = answer, delay = delay](ShellApp&, bool force) {
      calls->push_back(force);
      std::this_thread::sleep_for(delay);
      return *answer;
    };
  }
};

nlohmann::json choice(const std::string& action, bool force = false) {
  return {{"choice", {{"action", action}, {"force", force}}}};
}

// The open requests the shell sent the main window's page, in order (their numbers).
std::vector<std::uint64_t> exit_dialog_requests(ShellWorld& w) {
  // stoull reads the digits after this prefix and stops at the closing parenthesis, yielding the
  // request number.
  static constexpr std::string_view kPrefix = "eval main window.__quorvelOpenExitDialog&&window.__quorvelOpenExitDialog(";
  std::vector<std::uint64_t> requests;
  for (const std::string& entry : w.windows().journal()) {
    if (entry.starts_with(kPrefix)) requests.push_back(std::stoull(entry.substr(kPrefix.size())));
  }
  return requests;
}

TEST(ExitFlow, ThePageDialogThatAnswersInTimeOwnsTheExit) {
  ShellWorld w;
  w.windows().request_close("main");
  EXPECT_TRUE(w.windows().window("main")) << "the close is prevented";
  ASSERT_TRUE(eventually([&] { return exit_dialog_requests(w).size() == 1; }, std::chrono::seconds(2)));
  const std::uint64_t request = exit_dialog_requests(w)[0];
  // The acknowledgement names the request number taken from the eval, and is answered with null.
  EXPECT_EQ(w.call("main", w.backend_url(), "desktop_exit_opened", {{"request", request}}).second, nullptr);
  // Waiting past the ack wait plus a margin shows that no native question follows an acknowledged
  // request.
  std::this_thread::sleep_for(kExitDialogAckWait + std::chrono::milliseconds(300));
  for (const auto& entry : w.windows().journal()) EXPECT_FALSE(entry.starts_with("confirm")) << entry;
  EXPECT_NE(w.log().find("Exit dialog shown"), std::string::npos);
}

TEST(ExitFlow, AFrozenPageGetsTheNativeQuestionAndConfirmingQuitsForced) {
  ScriptedEngine engine;
  ShellWorld w(engine.fn());
  platform::SpawnOptions sleeper;
  sleeper.argv = {"sleep", "30"};
  platform::Child child;
  ASSERT_FALSE(platform::spawn(sleeper, child));
  const pid_t pid = child.pid();
  // The sleeping child becomes the backend child, so the forced quit has to stop it, as
  // process_alive checks below.
  w.state().backend_child.set(std::move(child));
  w.windows().set_confirm_answer(true);
  const auto closed_at = std::chrono::steady_clock::now();
  w.windows().request_close("main");
  ASSERT_TRUE(eventually([&] { return w.journal_has("confirm 要离开羽澄吗？"); }, std::chrono::seconds(3)));
  // The native question never comes before the full ack wait has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, kExitDialogAckWait);
  ASSERT_TRUE(eventually([&] { return w.watchdog_ends() > 0; }, std::chrono::seconds(8)));
  // Confirming the native question shuts the engine exactly once, with force set.
  EXPECT_EQ(*engine.calls, std::vector<bool>{true});
  EXPECT_FALSE(platform::process_alive(pid)) << "the backend child was stopped";
  EXPECT_FALSE(w.windows().window("main"));
  EXPECT_FALSE(w.windows().window("splash"));
  const std::string log = w.log();
  EXPECT_NE(log.find("In-window exit dialog did not respond, falling back to native prompt"), std::string::npos);
  EXPECT_NE(log.find("Quitting application (Headless 1)"), std::string::npos);
}

// A close while the page's dialog is open asks the page again; only the answer to that very
// call counts, so a page that froze after its dialog opened gets the native question, even when
// its answer to the earlier call reaches the shell late.
TEST(ExitFlow, ACloseWhileTheDialogIsOpenNeedsThePagesAnswerToThatClose) {
  ShellWorld w;
  w.windows().set_confirm_answer(false);
  w.windows().request_close("main");
  ASSERT_TRUE(eventually([&] { return exit_dialog_requests(w).size() == 1; }, std::chrono::seconds(2)));
  const std::uint64_t first = exit_dialog_requests(w)[0];
  w.call("main", w.backend_url(), "desktop_exit_opened", {{"request", first}});
  // The acknowledgement of the current request sets exit_dialog_ack.
  EXPECT_TRUE(w.state().exit_dialog_ack);

  // The page freezes with its dialog open; the user closes again.
  w.windows().request_close("main");
  ASSERT_TRUE(eventually([&] { return exit_dialog_requests(w).size() == 2; }, std::chrono::seconds(2)));
  // Each open request gets a larger number than the one before.
  EXPECT_GT(exit_dialog_requests(w)[1], first);
  w.call("main", w.backend_url(), "desktop_exit_opened", {{"request", first}});  // the earlier answer, late
  w.call("main", w.backend_url(), "desktop_exit_opened");                        // or one that names no call
  ASSERT_TRUE(eventually([&] { return w.journal_has("confirm 要离开羽澄吗？"); }, std::chrono::seconds(3)));
  EXPECT_NE(w.log().find("falling back to native prompt"), std::string::npos);
}

TEST(ExitFlow, CancellingTheNativeQuestionKeepsRunning) {
  ShellWorld w;
  w.windows().set_confirm_answer(false);
  w.windows().request_close("main");
  ASSERT_TRUE(eventually([&] { return w.journal_has("confirm 要离开羽澄吗？"); }, std::chrono::seconds(3)));
  // Leaves time for any quit that followed the answer to show in the state.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(w.state().quitting);
  EXPECT_TRUE(w.windows().window("main"));
}

TEST(ExitChoice, CancelMinimiseAndUnknownActions) {
  ShellWorld w;
  EXPECT_EQ(w.call("main", w.backend_url(), "desktop_exit_choice", choice("minimize")).second, (nlohmann::json{{"ok", true}}));
  // The minimise is carried out on the UI thread, after the reply left.
  EXPECT_TRUE(eventually([&] { return w.windows().window("main")->minimized; }, std::chrono::seconds(2)));
  // "close" decodes but is not an action the choice handler carries out, so it is answered with ok
  // false.
  EXPECT_EQ(w.call("main", w.backend_url(), "desktop_exit_choice", choice("close")).second, (nlohmann::json{{"ok", false}}));
  // Cancel is accepted from the launcher page as well, and focuses the main window.
  EXPECT_EQ(w.call("main", testing::kLauncherUrl, "desktop_exit_choice", choice("cancel")).second,
            (nlohmann::json{{"ok", true}}));
  EXPECT_TRUE(eventually([&] { return w.windows().window("main")->focused; }, std::chrono::seconds(2)));
  // The splash window is not an accepted caller for this command, so its exit is refused and
  // nothing quits.
  EXPECT_EQ(w.call("splash", "quorvel://localhost/splash.html", "desktop_exit_choice", choice("exit")).second,
            (nlohmann::json{{"ok", false}}));
  EXPECT_FALSE(w.state().quitting);
  EXPECT_NE(w.log().find("Exit dialog choice: action=minimize force=false"), std::string::npos);
}

TEST(ExitChoice, RefusalsSayWhetherAForcedExitMayFollow) {
  ScriptedEngine engine;
  ShellWorld w(engine.fn());
  struct Case {
    ShellError error;
    bool can_force;
  };
  const Case cases[] = {
      {{"ComfyUI 还有生成任务，请稍后再退出。", false, false}, false},
      {{"正在处理", true, false}, false},
      {{"关闭 ComfyUI 失败", false, false}, true},
  };
  for (const Case& c : cases) {
    *engine.answer = c.error;
    const auto reply = w.call("main", w.backend_url(), "desktop_exit_choice", choice("exit"));
    // The refusal copies the engine's message and sets canForce from the error; of these three
    // errors, only the last permits a forced exit.
    EXPECT_EQ(reply.second, (nlohmann::json{{"ok", false}, {"error", c.error.message}, {"canForce", c.can_force}}));
  }
  *engine.answer = std::nullopt;
  // With the engine answering no error, a forced exit is accepted, reaches the engine with force
  // true and ends the process.
  EXPECT_EQ(w.call("main", w.backend_url(), "desktop_exit_choice", choice("exit", true)).second,
            (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(engine.calls->back(), true);
  ASSERT_TRUE(eventually([&] { return w.watchdog_ends() > 0; }, std::chrono::seconds(8)));
  EXPECT_TRUE(w.state().quitting);
}

TEST(ExitChoice, ASecondExitWhileTheFirstIsHandledIsRefused) {
  ScriptedEngine engine;
  engine.delay = std::chrono::milliseconds(400);
  *engine.answer = ShellError{"关闭 ComfyUI 失败", false, false};
  ShellWorld w(engine.fn());
  std::pair<bool, nlohmann::json> first;
  std::thread t([&] { first = w.call("main", w.backend_url(), "desktop_exit_choice", choice("exit")); });
  // The pause places the second choice inside the first one's 400 ms engine delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The overlapping exit gets a bare ok false, with no canForce, and never reaches the engine.
  EXPECT_EQ(w.call("main", w.backend_url(), "desktop_exit_choice", choice("exit")).second, (nlohmann::json{{"ok", false}}));
  t.join();
  EXPECT_EQ(first.second["canForce"], true);
  EXPECT_EQ(engine.calls->size(), 1u);
  // Handled: the next choice runs again.
  EXPECT_EQ(w.call("main", w.backend_url(), "desktop_exit_choice", choice("cancel")).second, (nlohmann::json{{"ok", true}}));
}

// An engine close that waits until the test lets it go.
struct HeldEngine {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  // Each lambda copies the shared_future, so all of them wait on the same release and return no
  // error once it is set.
  std::shared_future<void> released = release->get_future().share();
  EngineShutdown fn() const {
    return [released = released](ShellApp&, bool) -> std::optional<ShellError> {
      released.wait();
      return std::nullopt;
    };
  }
};

TEST(QuitSignal, TheExitsLimitRunsFromTheSignalWhateverTheEngineCloseWaitsFor) {
  HeldEngine engine;
  ShellWorld w(engine.fn());
  w.app().set_exit_budget(std::chrono::milliseconds(300));
  quit_on_signal(w.app(), "SIGTERM");
  // The end is counted while the engine close is still blocked, so the limit does not wait on that
  // close.
  EXPECT_TRUE(eventually([&] { return w.watchdog_ends() > 0; }, std::chrono::seconds(10)))
      << "the process is ended while the engine close still waits";
  EXPECT_FALSE(w.state().quitting) << "the quit routine was never reached";
  EXPECT_NE(w.log().find("Received SIGTERM, exiting"), std::string::npos);
  engine.release->set_value();
  // Once released, the engine close returns and the quit routine goes on to set quitting.
  EXPECT_TRUE(eventually([&] { return w.state().quitting.load(); }, std::chrono::seconds(10)));
}

TEST(QuitRoutine, RunsOnceWhoeverCallsIt) {
  ScriptedEngine engine;
  ShellWorld w(engine.fn());
  std::thread a([&] { quit_application(w.app(), true); });
  std::thread b([&] { quit_application(w.app(), true); });
  a.join();
  b.join();
  // One engine call proves a single run; the log check alone would also pass with no line at all,
  // since find and rfind then both give npos.
  EXPECT_EQ(engine.calls->size(), 1u);
  const std::string log = w.log();
  EXPECT_EQ(log.find("Quitting application"), log.rfind("Quitting application"));
}

}  // namespace
}  // namespace quorvel::shell
