/*
 * Covers choose_backend_port and prepare_and_start_backend. Port choice is driven by sockets that
 * are bound but not listening, or bound and listening. The start cases are a returning user's
 * short path, a freshly chosen engine that runs the checks and sets the engine folders, keeping or
 * resetting the user's folders, prepare-only, failing checks and a quit, a backend that dies
 * early, and one that never answers. StartWorld builds a StartContext whose runtime check counts
 * its calls and whose disk check always passes. backend_script replaces the backend program with a
 * shell script.
 */
#include "shell/launcher/start_routine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/file_text.h"
#include "launcher_fixtures.h"
#include "shell/launcher/device_check.h"
#include "shell/backend_child.h"
#include "shell/desktop_log.h"
#include "shell/desktop_settings.h"

namespace quorvel::shell {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// A socket bound to a loopback port without listening: connections are refused and the port cannot be bound.
class BoundPort {
 public:
  // Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then reads
  // back. Only when listen is true do connections succeed, with a backlog of 4.
  explicit BoundPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    if (listen) ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket frees the port.
  ~BoundPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::string log_of(const SharedState& state) {
  return read_file_bytes(desktop_log_path(state)).value_or("");
}

TEST(PortChoice, ExplicitTakenAnsweringAndFallbacks) {
  test::TempDir dir;
  auto state = testing::state_in(dir.path());
  BoundPort listening(true);
  BoundPort dead(false);

  // An explicit port is used as given, even when nothing answers on it.
  state->explicit_port = dead.port();
  EXPECT_EQ(choose_backend_port(*state, {}), dead.port());
  state->explicit_port.reset();

  // A default port that already accepts connections is kept.
  state->backend_port = listening.port();
  EXPECT_EQ(choose_backend_port(*state, {}), listening.port());

  const auto free_port = static_cast<std::uint16_t>(test::unused_port());
  state->backend_port = free_port;
  EXPECT_EQ(choose_backend_port(*state, {}), free_port);

  BoundPort dead_fallback(false);
  const auto next = static_cast<std::uint16_t>(test::unused_port());
  // The dead default is replaced by the first usable fallback: the listening one and the
  // bound-but-dead one are both skipped, so `next` wins and the switch is logged.
  state->backend_port = dead.port();
  EXPECT_EQ(choose_backend_port(*state, {listening.port(), dead_fallback.port(), next}), next);
  EXPECT_NE(log_of(*state).find("Default port " + std::to_string(dead.port()) + " unavailable, falling back to " +
                                std::to_string(next)),
            std::string::npos);
  // A fallback of 0 still yields a real, non-zero port other than the dead default.
  const auto any = choose_backend_port(*state, {0});
  EXPECT_NE(any, 0);
  EXPECT_NE(any, dead.port());
  EXPECT_EQ(choose_backend_port(*state, {dead_fallback.port()}), dead.port());  // nothing taken: kept
}

// One start in a temporary world: the built program and site, a fake engine, recorded windows.
struct StartWorld {
  // Field order matters: state and root are built from dir before the constructor fills context
  // from them.
  test::TempDir dir;
  std::shared_ptr<SharedState> state = testing::launcher_state(dir.path());
  fs::path root = testing::fake_engine(dir / "engine");
  testing::RecordingHost host;
  int checks = 0;
  StartContext context;

  StartWorld() {
    fs::create_directories(root / "models");
    context.state = state;
    context.host = &host;
    context.env = testing::env_of({});
    // Counting lets tests tell the short path (0 checks) from a full check of a chosen engine (1).
    context.runtime_check = [this](const RuntimeLocation& rt) -> std::optional<std::string> {
      ++checks;
      EXPECT_EQ(rt.root, root);
      return std::nullopt;
    };
    context.disk_check = [](const fs::path&) -> std::optional<std::string> { return std::nullopt; };
    context.boot_deadline = std::chrono::milliseconds(10);
    context.fallback_ports = {};
  }
  // Stops any backend a start left running before the temporary folder is removed.
  ~StartWorld() { stop_backend_child(*state, std::chrono::milliseconds(2500)); }

  // Desktop settings with root and verifiedRoot, plus backend settings naming the engine and its
  // folders, make a start take the returning-user path.
  void returning_user(const fs::path& models, const fs::path& output) {
    write_desktop_settings(*state, {{"root", root.string()}, {"verifiedRoot", root.string()}});
    test::write_file(state->current_config_dir() / "settings.json",
                     json{{"comfy_dir", root.string()}, {"models_dir", models.string()}, {"output_dir", output.string()}}
                         .dump());
  }
  // A returning user whose backend program is the shell script `body`.
  void backend_script(const std::string& name, const std::string& body) {
    fs::create_directories(root / "output");
    returning_user(root / "models", root / "output");
    const fs::path program = dir / name;
    test::write_file(program, "#!/bin/sh\n" + body);
    fs::permissions(program, fs::perms::owner_all);
    state->exe_path = program;
  }
  // Reads back the backend settings, as an empty object when the file is missing.
  json saved_settings() {
    return json::parse(read_file_bytes(state->current_config_dir() / "settings.json").value_or("{}"));
  }
};

// A returning user skips the runtime check and its status. Splash progress moves through 76 and
// 88, the main window opens the backend, and the record keeps the verified root, the device key
// from the hardware report, the settings folder and onboarding done.
TEST(StartRoutine, ReturningUserTakesTheShortPathAndOpensTheWorkbench) {
  StartWorld w;
  fs::create_directories(w.root / "output");
  w.returning_user(w.root / "models", w.root / "output");
  auto hw = std::make_shared<HardwareReport>();
  hw->deviceKey = "k1";
  w.state->hardware_report.set(hw);
  const auto reply = prepare_and_start_backend(w.context, false);
  ASSERT_TRUE(std::holds_alternative<json>(reply)) << std::get<ShellError>(reply).message;
  EXPECT_EQ(std::get<json>(reply), json({{"ok", true}}));
  EXPECT_EQ(w.checks, 0);
  EXPECT_FALSE(w.host.has("emit main launcher:status {\"error\":false,\"message\":\"正在确认运行资源是否完整。\""));
  EXPECT_TRUE(w.host.has("emit main launcher:status {\"error\":false,\"message\":\"正在准备工作区。\",\"title\":\"正在打开羽澄\"}"));
  EXPECT_TRUE(w.host.has("emit splash splash:progress {\"label\":\"正在启动本地后台\",\"value\":76"));
  EXPECT_TRUE(w.host.has("emit splash splash:progress {\"label\":\"正在打开工作台\",\"value\":88"));
  EXPECT_TRUE(w.host.has("navigate main http://127.0.0.1:" + std::to_string(w.state->backend_port)));
  const auto record = load_launcher_config(*w.state);
  EXPECT_EQ(record["verifiedRoot"], w.root.string());
  EXPECT_EQ(record["deviceKey"], "k1");
  EXPECT_EQ(record["backendConfigDir"], w.state->current_config_dir().string());
  EXPECT_EQ(record["needsOnboarding"], false);
  // The boot signal is waited for under its own mutex, with a predicate, so a raise that happened
  // before the wait still counts.
  std::unique_lock lock(w.state->boot_signal.mutex);
  EXPECT_TRUE(w.state->boot_signal.cv.wait_for(lock, std::chrono::seconds(5), [&] { return w.state->boot_signal.ready; }));
}

// A pending engine folder runs the runtime check once. It points the models and output folders at
// the engine's own and clears the pending root.
TEST(StartRoutine, AChosenFolderRunsTheChecksAndSetsTheEngineFolders) {
  StartWorld w;
  w.state->pending_root.set(w.root.string());
  const auto reply = prepare_and_start_backend(w.context, false);
  ASSERT_TRUE(std::holds_alternative<json>(reply)) << std::get<ShellError>(reply).message;
  EXPECT_EQ(w.checks, 1);
  EXPECT_TRUE(w.host.has("emit main launcher:status {\"error\":false,\"message\":\"正在确认运行资源是否完整。\""));
  const json saved = w.saved_settings();
  EXPECT_EQ(saved["models_dir"], (w.root / "models").string());
  EXPECT_EQ(saved["output_dir"], (w.root / "output").string());
  EXPECT_FALSE(w.state->pending_root.get().has_value());
  // Without a device report the record keeps no key.
  EXPECT_FALSE(load_launcher_config(*w.state).contains("deviceKey"));
}

// Picking the same engine again keeps the user's existing folders.
TEST(StartRoutine, PickingTheSameEngineAgainKeepsTheUsersFolders) {
  StartWorld w;
  const fs::path models = w.dir / "my-models";
  const fs::path output = w.dir / "my-output";
  fs::create_directories(models);
  fs::create_directories(output);
  w.returning_user(models, output);
  w.state->pending_root.set(w.root.string());
  const auto reply = prepare_and_start_backend(w.context, false);
  ASSERT_TRUE(std::holds_alternative<json>(reply)) << std::get<ShellError>(reply).message;
  EXPECT_EQ(w.saved_settings()["models_dir"], models.string());
  EXPECT_EQ(w.saved_settings()["output_dir"], output.string());

  // Folders that no longer exist are reset to the engine's own.
  fs::remove_all(models);
  // Once the models folder is gone, a new pick resets only that folder to the engine's.
  w.state->pending_root.set(w.root.string());
  const auto again = prepare_and_start_backend(w.context, false);
  ASSERT_TRUE(std::holds_alternative<json>(again)) << std::get<ShellError>(again).message;
  EXPECT_EQ(w.saved_settings()["models_dir"], (w.root / "models").string());
}

// Prepare-only returns an inventory, keeps the pending folder and navigates nowhere. The backend
// it started stays up for the next start.
TEST(StartRoutine, PrepareOnlyReturnsTheInventoryAndKeepsThePendingFolder) {
  StartWorld w;
  w.state->pending_root.set(w.root.string());
  const auto reply = prepare_and_start_backend(w.context, true);
  ASSERT_TRUE(std::holds_alternative<json>(reply)) << std::get<ShellError>(reply).message;
  EXPECT_EQ(std::get<json>(reply)["ok"], true);
  EXPECT_TRUE(std::get<json>(reply).contains("inventory"));
  EXPECT_TRUE(w.state->pending_root.get().has_value());
  EXPECT_FALSE(w.host.has("navigate"));
  // The next start reuses the running child instead of spawning a second backend.
  const pid_t first = w.state->backend_child.with([](auto& c) { return c ? c->pid() : 0; });
  const auto start = prepare_and_start_backend(w.context, false);
  ASSERT_TRUE(std::holds_alternative<json>(start)) << std::get<ShellError>(start).message;
  EXPECT_EQ(w.state->backend_child.with([](auto& c) { return c ? c->pid() : 0; }), first);
}

TEST(StartRoutine, FailuresOfTheChecksAndAQuit) {
  StartWorld w;
  w.state->pending_root.set(w.root.string());
  // The runtime check's text becomes the start error as it is.
  w.context.runtime_check = [](const RuntimeLocation&) -> std::optional<std::string> { return "运行资源不完整。"; };
  EXPECT_EQ(std::get<ShellError>(prepare_and_start_backend(w.context, false)).message, "运行资源不完整。");
  w.context.runtime_check = nullptr;
  // Quitting before the start cancels it without spawning a backend child.
  w.state->quitting = true;
  EXPECT_EQ(std::get<ShellError>(prepare_and_start_backend(w.context, false)).message, "已取消启动");
  EXPECT_FALSE(w.state->backend_child.with([](auto& c) { return c.has_value(); }));
}

TEST(StartRoutine, ABackendThatDiesEarlyNamesThePort) {
  StartWorld w;
  // The script writes to stderr and exits at once, before anything listens.
  w.backend_script("failing", "echo 'cannot bind' >&2\nexit 1\n");
  const auto reply = prepare_and_start_backend(w.context, false);
  EXPECT_EQ(std::get<ShellError>(reply).message,
            "羽澄后台启动失败，请检查日志或 " + std::to_string(w.state->backend_port) + " 端口。");
  // Its last words reach the desktop log through the pump thread.
  for (int i = 0; i < 200 && log_of(*w.state).find("cannot bind") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_NE(log_of(*w.state).find("cannot bind"), std::string::npos);
}

TEST(StartRoutine, ASilentBackendTimesOutOrIsCancelledByAQuit) {
  StartWorld w;
  // exec keeps a single process under the child's pid, and it never answers.
  w.backend_script("silent", "exec sleep 60\n");
  // With a 300 ms identity wait, the start gives up with the timeout message.
  w.context.identity_wait = std::chrono::milliseconds(300);
  EXPECT_EQ(std::get<ShellError>(prepare_and_start_backend(w.context, false)).message, "羽澄后台启动超时。");
  // The child keeps running and the next start waits for it instead of spawning another.
  const pid_t first = w.state->backend_child.with([](auto& c) { return c ? c->pid() : 0; });
  ASSERT_GT(first, 0);
  w.context.identity_wait = std::chrono::seconds(30);
  // The quit is raised 200 ms into a start that would otherwise wait 30 s for the same child, so
  // the start ends as cancelled.
  std::thread quit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    w.state->quitting = true;
  });
  EXPECT_EQ(std::get<ShellError>(prepare_and_start_backend(w.context, false)).message, "已取消启动");
  quit.join();
  // The cancelled start neither replaced nor dropped the child it was waiting for.
  EXPECT_EQ(w.state->backend_child.with([](auto& c) { return c ? c->pid() : 0; }), first);
}

// With no pending root and no saved one, the start asks for an engine folder first.
TEST(StartRoutine, AMissingEngineFails) {
  StartWorld w;
  EXPECT_EQ(std::get<ShellError>(prepare_and_start_backend(w.context, false)).message,
            "请先选择 ComfyUI 或整合包文件夹。");
}

}  // namespace
}  // namespace quorvel::shell
