/*
 * Checks close_comfyui, the engine shutdown at app exit, together with the engine record reset and
 * stop_backend_for_update. CloseWorld points the backend and engine at unused ports, so nothing
 * answers until a test starts a local HTTP server with just the routes its case needs. It also
 * installs a shell script as the program. The script's close mode appends its arguments to `calls`
 * and prints a JSON reply, so tests can see whether that direct close ran. close_comfyui returns
 * nothing on success, or a ShellError with a message and a jobs_running flag.
 */
#include "shell/launcher/engine_shutdown.h"

#include <gtest/gtest.h>

#include "common/file_text.h"
#include "launcher_fixtures.h"

namespace quorvel::shell {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using Replies = std::map<std::string, std::pair<int, std::string>>;

constexpr const char* kJobs = "还有生成任务，请完成或取消后再退出。";

struct CloseWorld {
  test::TempDir dir;
  fs::path config = dir / "config";
  fs::path root = testing::fake_engine(dir / "engine");
  fs::path calls = dir / "calls";
  std::vector<std::string> logged;
  ComfyCloseContext context;

  CloseWorld() {
    fs::create_directories(config);
    context.backend_port = static_cast<std::uint16_t>(test::unused_port());
    context.comfy_port = static_cast<std::uint16_t>(test::unused_port());
    context.config_dir = config;
    context.engine_root = root.string();
    context.log = [this](const std::string& line) { logged.push_back(line); };
    close_mode("echo '{\"ok\": true}'");
  }
  // Our engine-close mode, played by a script that notes its arguments.
  void close_mode(const std::string& body) {
    const fs::path program = dir / "quorvel";
    // The single quotes around the calls path assume the temp path contains no quote character.
    test::write_file(program, "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n" + body + "\n");
    fs::permissions(program, fs::perms::owner_all);
    context.program = program;
  }
  std::string fallback_calls() { return read_file_bytes(calls).value_or(""); }
  // The engine record lives in comfy-process.json inside the config folder.
  void record(const json& r) { test::write_file(config / "comfy-process.json", r.dump()); }
  std::string record_text() { return read_file_bytes(config / "comfy-process.json").value_or(""); }
};

std::string message(const std::optional<ShellError>& f) { return f ? f->message : ""; }

TEST(EngineShutdown, NothingRunningSucceedsAtOnce) {
  CloseWorld w;
  // No backend, no engine and no record means success without running the close mode.
  EXPECT_FALSE(close_comfyui(w.context));
  EXPECT_EQ(w.fallback_calls(), "");
}

TEST(EngineShutdown, ARecordOfAGoneEngineIsReset) {
  CloseWorld w;
  // The recorded pid does not belong to a running process, so the record is treated as gone and
  // reset to "{}".
  w.record({{"owned", true}, {"pid", 999999999}, {"created", 12.5}, {"comfy_dir", w.root.string()}});
  EXPECT_FALSE(close_comfyui(w.context));
  EXPECT_EQ(w.record_text(), "{}");
}

TEST(EngineShutdown, TheRecordIsResetOnlyWhileItNamesTheSameProcess) {
  CloseWorld w;
  const json seen{{"owned", true}, {"pid", 41}, {"created", 100.25}};
  // Only the created time differs (200.5 against 100.25), so the record names another process and
  // must be kept.
  w.record({{"owned", true}, {"pid", 41}, {"created", 200.5}});
  reset_engine_record_if_same(w.config, seen);
  EXPECT_NE(w.record_text(), "{}");
  w.record(seen);
  reset_engine_record_if_same(w.config, seen);
  EXPECT_EQ(w.record_text(), "{}");
}

TEST(EngineShutdown, DownloadsStopAnExitThatIsNotForced) {
  CloseWorld w;
  // Two active downloads refuse a normal exit. A forced exit skips the download check and
  // succeeds.
  test::FakeHttpServer backend({{"/api/model-downloads", {200, R"({"active_count":2})"}}});
  w.context.backend_port = static_cast<std::uint16_t>(backend.port());
  EXPECT_EQ(message(close_comfyui(w.context)),
            "当前有 2 个模型正在下载，退出将暂停下载（下次打开可断点续传）。");
  w.context.force = true;
  EXPECT_FALSE(close_comfyui(w.context));
}

TEST(EngineShutdown, AGenerationInTheQueueStopsEvenAForcedExit) {
  CloseWorld w;
  test::FakeHttpServer backend(
      {{"/api/comfy-status", {200, R"({"status":{"controllable":true,"owned":true,"state":"running","pid":7}})"}}});
  test::FakeHttpServer engine({{"/queue", {200, R"({"queue_running":[["x"]],"queue_pending":[]})"}}});
  w.context.backend_port = static_cast<std::uint16_t>(backend.port());
  w.context.comfy_port = static_cast<std::uint16_t>(engine.port());
  w.context.force = true;
  const auto f = close_comfyui(w.context);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->message, kJobs);
  EXPECT_TRUE(f->jobs_running);
}

TEST(EngineShutdown, AnEngineStartedByHandIsLeftAlone) {
  CloseWorld w;
  // An engine the backend neither owns nor controls is not stopped, and the close mode never runs.
  test::FakeHttpServer backend({{"/api/comfy-status", {200, R"({"status":{"controllable":false,"owned":false}})"}}});
  test::FakeHttpServer engine({{"/queue", {200, R"({"queue_running":[],"queue_pending":[]})"}}});
  w.context.backend_port = static_cast<std::uint16_t>(backend.port());
  w.context.comfy_port = static_cast<std::uint16_t>(engine.port());
  EXPECT_FALSE(close_comfyui(w.context));
  EXPECT_EQ(w.fallback_calls(), "");
}

TEST(EngineShutdown, TheBackendClosesItsEngineAndARunningGenerationRefuses) {
  CloseWorld w;
  test::FakeHttpServer engine({{"/queue", {200, R"({"queue_running":[],"queue_pending":[]})"}}});
  w.context.comfy_port = static_cast<std::uint16_t>(engine.port());
  const std::string status = R"({"status":{"controllable":true,"owned":true,"state":"running","pid":7,"created":1.5}})";
  {
    // The backend's control route stops the engine. A 409 reply with an error text is reported as
    // jobs still running. In both cases the backend answered, so the close mode is never used.
    test::FakeHttpServer backend({{"/api/comfy-status", {200, status}}, {"/api/comfy-control", {200, R"({"ok":true})"}}});
    w.context.backend_port = static_cast<std::uint16_t>(backend.port());
    EXPECT_FALSE(close_comfyui(w.context));
  }
  {
    test::FakeHttpServer backend(
        {{"/api/comfy-status", {200, status}}, {"/api/comfy-control", {409, R"({"error":"正在执行生成任务，无法停止"})"}}});
    w.context.backend_port = static_cast<std::uint16_t>(backend.port());
    EXPECT_TRUE(close_comfyui(w.context)->jobs_running);
  }
  EXPECT_EQ(w.fallback_calls(), "");
}

TEST(EngineShutdown, WithoutTheBackendTheCloseModeClosesAnIdleEngine) {
  CloseWorld w;
  test::FakeHttpServer engine({{"/queue", {200, R"({"queue_running":[],"queue_pending":[]})"}}});
  w.context.comfy_port = static_cast<std::uint16_t>(engine.port());
  // With no backend answering, an idle engine is closed by running the program with
  // "--close-comfy-on-exit", the config folder and the engine root.
  EXPECT_FALSE(close_comfyui(w.context));
  EXPECT_EQ(w.fallback_calls(), "--close-comfy-on-exit " + w.config.string() + " " + w.root.string() + "\n");
}

TEST(EngineShutdown, CloseModeOutcomes) {
  CloseWorld w;
  test::FakeHttpServer engine({{"/queue", {200, R"({"queue_running":[],"queue_pending":[]})"}}});
  w.context.comfy_port = static_cast<std::uint16_t>(engine.port());

  // Already gone: success, the record reset, one log line.
  w.record({{"owned", true}, {"pid", ::getpid()}, {"created", 3.0}, {"comfy_dir", w.root.string()}});
  w.close_mode(R"(echo '{"ok": false, "error": "ComfyUI 已退出"}'; exit 1)");
  EXPECT_FALSE(close_comfyui(w.context));
  EXPECT_EQ(w.record_text(), "{}");
  EXPECT_EQ(w.logged, (std::vector<std::string>{"ComfyUI already gone on exit: ComfyUI 已退出"}));

  // Another error: the exit fails unless forced, when it is only logged.
  w.close_mode(R"(echo '{"ok": false, "error": "关闭失败了"}'; exit 1)");
  // Any other error text from the close mode is returned as the failure message. Output that is
  // not JSON gives the generic close message.
  EXPECT_EQ(message(close_comfyui(w.context)), "关闭失败了");
  w.close_mode("echo garbage; exit 3");
  EXPECT_EQ(message(close_comfyui(w.context)), "无法关闭 ComfyUI 服务，请稍后重试。");
  // The close mode hangs past the 300 ms limit and times out with the generic message. Since the
  // exit is forced, that error is only logged.
  w.close_mode("sleep 60");
  w.context.fallback_limit = std::chrono::milliseconds(300);
  w.context.force = true;
  w.logged.clear();
  EXPECT_FALSE(close_comfyui(w.context));
  ASSERT_EQ(w.logged.size(), 1u);
  EXPECT_EQ(w.logged[0], "Force exit ignored disconnect close error: 无法关闭 ComfyUI 服务，请稍后重试。");
}

TEST(EngineShutdown, UpdateRefusedWhileModelsDownload) {
  test::TempDir dir;
  auto state = testing::launcher_state(dir.path());
  // The update is refused while /api/desktop-info reports two downloads.
  test::FakeHttpServer backend({{"/api/desktop-info", {200, R"({"app":"quorvel","active_downloads":2})"}}});
  state->backend_port = static_cast<std::uint16_t>(backend.port());
  EXPECT_EQ(stop_backend_for_update(*state), "当前有 2 个模型正在下载，请等待完成或暂停后再更新。");
}

TEST(EngineShutdown, UpdateStopsOurChildAndRefusesAForeignPortOwner) {
  test::TempDir dir;
  auto state = testing::launcher_state(dir.path());
  const fs::path root = testing::fake_engine(dir / "engine");
  // A real backend child is started and listening. Stopping it for the update returns no refusal
  // and leaves its pid dead.
  platform::Child child = testing::start_backend(*state, root, desktop_token(*state));
  const pid_t pid = child.pid();
  state->backend_child.set(std::move(child));
  ASSERT_TRUE(testing::wait_listening(state->backend_port));
  EXPECT_EQ(stop_backend_for_update(*state), std::nullopt);
  EXPECT_FALSE(platform::process_alive(pid));

  // A server with no routes now holds the backend port, so it is not our backend and the refusal
  // says the port is taken by another program.
  test::FakeHttpServer foreign({});
  state->backend_port = static_cast<std::uint16_t>(foreign.port());
  const auto refused = stop_backend_for_update(*state);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("端口已被其他程序占用"), std::string::npos) << *refused;
}

}  // namespace
}  // namespace quorvel::shell
