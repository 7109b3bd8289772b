/*
 * Exercises the Launcher command layer against a RecordingHost: status sending while quitting,
 * choosing an engine folder, replies for a lost worker, the hardware, driver and log commands,
 * start failures, the conflict round trip, and prepare followed by start. LauncherWorld connects a
 * Launcher to a state with a fake engine, and its factory gives every start a fresh StartContext.
 * Its destructor stops any backend a start left running.
 */
#include "shell/launcher/launcher_commands.h"

#include <gtest/gtest.h>

#include "common/file_text.h"
#include "launcher_fixtures.h"
#include "shell/backend_child.h"
#include "shell/desktop_log.h"
#include "shell/desktop_settings.h"

namespace quorvel::shell {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// launcher is declared after state and host because it is built from both.
struct LauncherWorld {
  test::TempDir dir;
  std::shared_ptr<SharedState> state = testing::launcher_state(dir.path());
  fs::path root = testing::fake_engine(dir / "engine");
  testing::RecordingHost host;
  Launcher launcher{state, host};

  LauncherWorld() {
    fs::create_directories(root / "models");
    // The factory runs once per start, so each start gets its own context with an empty
    // environment.
    launcher.set_start_context_factory([this] {
      StartContext c;
      c.state = state;
      c.host = &host;
      c.env = testing::env_of({});
      c.boot_deadline = std::chrono::milliseconds(10);
      // With no fallback ports, a start stays on the state's backend port, which launcher_state
      // picked unused.
      c.fallback_ports = {};
      return c;
    });
  }
  // Gives a backend left running by a start up to 2.5 s to stop before the temporary folder goes
  // away.
  ~LauncherWorld() { stop_backend_child(*state, std::chrono::milliseconds(2500)); }
};

// While quitting, the launcher status is dropped but splash progress is still sent, so exactly one
// entry, the splash one, is recorded.
TEST(LauncherCommands, StatusIsNotSentWhileQuitting) {
  LauncherWorld w;
  w.state->quitting = true;
  emit_launcher_status(*w.state, w.host, "t", "m");
  emit_splash_progress(*w.state, w.host, 50, "l");
  EXPECT_EQ(w.host.entries().size(), 1u);
  EXPECT_TRUE(w.host.has("emit splash"));
}

TEST(LauncherCommands, ChooseBindsTheEngineInsideAPackage) {
  LauncherWorld w;
  const fs::path pack = w.dir / "pack";
  // A package layout, with the engine in ComfyUI/ and an embedded interpreter beside it, is bound
  // to its inner engine folder. That folder becomes the reply value, the pending root and the
  // saved root.
  test::write_file(pack / "ComfyUI" / "main.py", "");
  test::write_file(pack / "python_embeded" / "python.exe", "");
  w.host.next_pick = {true, pack.string()};
  const auto reply = w.launcher.choose();
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, (pack / "ComfyUI").string());
  EXPECT_EQ(w.state->pending_root.get(), (pack / "ComfyUI").string());
  EXPECT_EQ(load_launcher_config(*w.state)["root"], (pack / "ComfyUI").string());

  // A folder without an engine gives a null value and an error box asking for another folder.
  w.host.next_pick = {true, (w.dir / "empty").string()};
  EXPECT_TRUE(w.launcher.choose().value.is_null());
  EXPECT_TRUE(w.host.has("error 选择文件夹 没有找到 ComfyUI，请重新选择文件夹。"));

  // A pick result carrying no path gives ok false, while a default-constructed pick gives a null
  // value.
  w.host.next_pick = {true, std::nullopt};
  EXPECT_EQ(w.launcher.choose().ok, false);
  w.host.next_pick = {};
  EXPECT_TRUE(w.launcher.choose().value.is_null());
}

// While another start runs, choose shows no dialog (no "pick" entry) and run_launcher_start
// refuses with the "starting, please wait" error.
TEST(LauncherCommands, ChooseDuringAStartShowsNoDialog) {
  LauncherWorld w;
  w.state->starting = true;
  EXPECT_TRUE(w.launcher.choose().value.is_null());
  EXPECT_FALSE(w.host.has("pick"));
  StartContext context;
  context.state = w.state;
  context.host = &w.host;
  EXPECT_EQ(run_launcher_start(context, false), json({{"ok", false}, {"error", "正在启动，请稍候。"}}));
  EXPECT_TRUE(w.state->starting);  // the running start keeps its flag
}

TEST(LauncherCommands, LostWorkerReplies) {
  // Each command has its own fallback when its worker is lost: prepare gets a JSON reply object,
  // while hardware gets a plain string.
  EXPECT_EQ(launcher_worker_lost_reply("launcher_prepare").value, json({{"ok", false}, {"error", "检查失败，请稍后重试。"}}));
  EXPECT_EQ(launcher_worker_lost_reply("launcher_hardware").value, "设备检查失败");
  EXPECT_TRUE(is_launcher_command("launcher_logs"));
  EXPECT_FALSE(is_launcher_command("app_apply_update"));
  // Not every launcher_-prefixed name counts as a launcher command.
  EXPECT_FALSE(is_launcher_command("launcher_boot_stage"));  // answered by the boot commands
}

TEST(LauncherCommands, HardwareDriverAndLogs) {
  LauncherWorld w;
  // The injected probe reports an unrecognised platform and architecture, which the report rates
  // as "blocked".
  w.launcher.set_hardware_probe([] {
    MachineFacts f;
    f.platform = "x";
    f.arch = "y";
    return build_hardware_report(f);
  });
  EXPECT_EQ(w.launcher.handle("launcher_hardware", json::object())->value["level"], "blocked");
  w.launcher.handle("launcher_driver", json::object());
  w.launcher.handle("launcher_logs", json::object());
  EXPECT_TRUE(w.host.has("open https://www.nvidia.com/Download/index.aspx"));
  EXPECT_TRUE(w.host.has("reveal " + desktop_log_path(*w.state).string()));
  // handle returns an empty result for a command it does not own.
  EXPECT_FALSE(w.launcher.handle("app_apply_update", json::object()));
  // A throwing probe turns into a failed reply with the same text as a lost hardware worker.
  w.launcher.set_hardware_probe([]() -> HardwareReport { throw std::runtime_error("broken"); });
  const auto lost = w.launcher.handle("launcher_hardware", json::object());
  EXPECT_FALSE(lost->ok);
  EXPECT_EQ(lost->value, "设备检查失败");
}

// With no engine chosen, start fails with the "choose a folder first" error, clears the starting
// flag and writes the error to the desktop log.
TEST(LauncherCommands, AStartFailureIsLoggedAndHumanised) {
  LauncherWorld w;
  const json reply = w.launcher.start();
  EXPECT_EQ(reply, json({{"ok", false}, {"error", "请先选择 ComfyUI 或整合包文件夹。"}}));
  EXPECT_FALSE(w.state->starting);
  EXPECT_NE(read_file_bytes(desktop_log_path(*w.state)).value_or("").find("Startup error: 请先选择"), std::string::npos);
}

TEST(LauncherCommands, ConflictRoundTripClosesTheOldBackend) {
  LauncherWorld w;
  w.state->pending_root.set(w.root.string());
  // An old backend of this program with another build answers on the port.
  platform::Child old = testing::start_backend(*w.state, w.root, desktop_token(*w.state));
  testing::ChildGuard guard{old};
  ASSERT_TRUE(testing::wait_listening(w.state->backend_port));
  // Changed after the spawn, so the backend keeps the real fingerprint while the shell expects
  // another.
  w.state->site_build = "another-build";
  const json reply = w.launcher.start();
  EXPECT_EQ(reply, json({{"ok", false}, {"error", "当前运行的羽澄后台与软件版本不同。"}, {"conflict", true}}));
  // The conflict stores the old backend's identity, including the pid of the process on the port.
  ASSERT_TRUE(w.state->old_backend_info.get().has_value());
  EXPECT_EQ((*w.state->old_backend_info.get())["pid"], old.pid());

  // The first resolve stops the old backend. The second finds no stored identity and asks for the
  // old backend to be checked again.
  EXPECT_EQ(w.launcher.resolve_conflict(), json({{"ok", true}}));
  EXPECT_TRUE(old.wait_for(std::chrono::seconds(5)).has_value());
  EXPECT_EQ(w.launcher.resolve_conflict(), json({{"ok", false}, {"error", "请重新检查旧后台。"}}));
}

// A full prepare and then start on the fake engine: the main window goes to the loopback backend
// and onboarding is marked done.
TEST(LauncherCommands, StartThenPrepareEndToEnd) {
  LauncherWorld w;
  w.state->pending_root.set(w.root.string());
  const json prepared = w.launcher.prepare();
  EXPECT_EQ(prepared["ok"], true) << prepared.dump();
  const json started = w.launcher.start();
  EXPECT_EQ(started, json({{"ok", true}}));
  EXPECT_TRUE(w.host.has("navigate main http://127.0.0.1:"));
  EXPECT_EQ(load_launcher_config(*w.state)["needsOnboarding"], false);
}

}  // namespace
}  // namespace quorvel::shell
