// Engine control against real stand-in engine processes.
#include "backend/engine/runtime.h"

#include <gtest/gtest.h>

#include <future>

#include "backend/engine/engine_log.h"
#include "backend/engine/exit_close.h"
#include "backend/engine/process_record.h"
#include "backend/errors.h"
#include "engine_control_fixture.h"
#include "platform/net.h"
#include "platform/process.h"

namespace quorvel::backend::engine {
namespace {

using testing::EngineControl;
using testing::eventually;
using testing::free_port;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(EngineControl, StartsAsStartingBecomesRunningAndStopsOnlyWhenIdle) {
  bind_engine();
  write_file(root.path() / "scenario.json", R"({"system_stats_delay": 3})");
  ::setenv("QUORVEL_STANDIN_SCENARIO", (root.path() / "scenario.json").c_str(), 1);

  const ComfyStatus started = control_and_adopt(engine_place(), "start", false, {});
  EXPECT_EQ(started.state, "starting");
  EXPECT_TRUE(started.owned);
  const auto record = read_record(config);
  EXPECT_EQ(record["owned"], true);
  EXPECT_EQ(record["ready"], false);
  EXPECT_EQ(record["pid"], *started.pid);
  EXPECT_EQ(refusal("start"), "ComfyUI 已在运行或端口被占用，请检查状态");

  script({{"system_stats_delay", 0}});
  ASSERT_TRUE(eventually("the engine to run", [&] { return current().state == "running"; })) << current().state;
  const ComfyStatus running = current();
  EXPECT_TRUE(running.owned && running.controllable && !running.needs_restart);
  EXPECT_EQ(running.comfy_version, "0.3.60");
  EXPECT_EQ(running.active_output, (engine / "output").string());
  EXPECT_EQ(read_record(config)["ready"], true);
  EXPECT_EQ(running.to_json()["external_paths_unverified"], false);

  // A save while the engine runs changes the file, not the folders in use.
  const fs::path other_output = root.path() / "other-output";
  fs::create_directories(other_output);
  save_settings({{"output_dir", other_output.string()}});
  EXPECT_TRUE(current().needs_restart);
  EXPECT_EQ(current().active_output, (engine / "output").string());
  EXPECT_EQ(active_folders().output_dir, (engine / "output").string());
  save_settings({{"output_dir", (engine / "output").string()}});
  EXPECT_FALSE(current().needs_restart);

  const auto paths = nlohmann::json::parse(read_file(config / "model-paths.yaml"));
  EXPECT_EQ(paths["quorvel"]["base_path"], (engine / "models").string());
  EXPECT_EQ(paths["quorvel"]["ultralytics_segm"], "ultralytics/segm");
  EXPECT_NE(read_file(config / "comfy-runtime.log").find("\n--- Start "), std::string::npos);
  EXPECT_EQ(recent_logs(config)["source"], "live");

  script({{"queue_busy", true}});
  EXPECT_EQ(refusal("stop"), "还有生成任务，请完成或取消后再操作");
  EXPECT_EQ(refusal("restart", true, expected_of(running)), "还有生成任务，请完成或取消后再操作");
  EXPECT_EQ(current().state, "running");

  script({{"queue_busy", false}});
  EXPECT_EQ(refusal("stop", false, {{"pid", *running.pid}, {"created", *running.created + 0.01}}),
            "ComfyUI 进程已变化，请刷新后重试");
  const ComfyStatus stopped = control_and_adopt(engine_place(), "stop", false, expected_of(running));
  EXPECT_EQ(stopped.state, "stopped");
  EXPECT_FALSE(platform::process_alive(static_cast<pid_t>(*running.pid)));
  EXPECT_EQ(nlohmann::json::parse(read_file(config / "comfy-process.json")), nlohmann::json::object());
  const auto logs = recent_logs(config);
  EXPECT_EQ(logs["source"], "previous");
  EXPECT_NE(logs["text"].get<std::string>().find("--- Start "), std::string::npos);
}

TEST_F(EngineControl, SecondControlWhileOneRunsIsRefusedAtOnce) {
  bind_engine();
  start_running();
  const ComfyStatus running = current();
  shorten_engine_limits(1000ms);
  script({{"hang", true}});
  // A stop of a hung engine spends seconds on its status and queue reads.
  auto first = std::async(std::launch::async, [&] { return refusal("stop", true, expected_of(running)); });
  std::this_thread::sleep_for(700ms);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(refusal("start"), "正在处理上一次操作，请稍候");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
  EXPECT_EQ(first.get(), "");
  EXPECT_EQ(current().state, "stopped");
}

TEST_F(EngineControl, HungEngineIsUnresponsiveAndForceStopNeedsItsIdentity) {
  bind_engine();
  start_running();
  const ComfyStatus running = current();
  const nlohmann::json expected = expected_of(running);
  EXPECT_EQ(refusal("force-stop", true, expected), "仅可强制关闭无响应的 ComfyUI，请刷新状态");

  shorten_engine_limits(400ms);
  script({{"hang", true}});
  ASSERT_EQ(current().state, "unresponsive");
  EXPECT_EQ(refusal("stop"), "无法读取任务状态；若服务一直无响应，请确认后强制重启或关闭");
  const std::vector<std::tuple<bool, nlohmann::json, std::string>> refused = {
      {false, expected, "请确认强制关闭，并刷新进程状态后重试"},
      {true, nlohmann::json{{"pid", *running.pid}}, "请确认强制关闭，并刷新进程状态后重试"},
      {true, nlohmann::json{{"pid", *running.pid + 1}, {"created", *running.created}}, "ComfyUI 进程已变化，请刷新后重试"},
  };
  for (const auto& [force, given, message] : refused) EXPECT_EQ(refusal("force-stop", force, given), message);
  EXPECT_EQ(refusal("force-stop", true, expected), "");
  EXPECT_FALSE(platform::process_alive(static_cast<pid_t>(*running.pid)));
  EXPECT_EQ(current().state, "stopped");
}

TEST_F(EngineControl, SimultaneousStatusReadsShareOneReading) {
  bind_engine();
  start_running();
  // A slow engine answer keeps the first reading in progress while the others arrive.
  script({{"system_stats_delay", 1.5}});
  const int before = engine_requests("GET /system_stats");
  std::vector<std::future<ComfyStatus>> reads;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  for (int i = 0; i < 20; ++i) {
    reads.push_back(std::async(std::launch::async, [&, gate] {
      gate.wait();
      return current();
    }));
  }
  go.set_value();
  for (auto& r : reads) EXPECT_EQ(r.get().state, "running");
  EXPECT_EQ(engine_requests("GET /system_stats") - before, 1);

  // A read after that reading ended reads anew.
  script({{"system_stats_delay", 0}});
  EXPECT_EQ(current().state, "running");
  EXPECT_EQ(engine_requests("GET /system_stats") - before, 2);
}

TEST_F(EngineControl, EngineKilledFromOutsideIsFailed) {
  bind_engine();
  start_running();
  platform::terminate_process(static_cast<pid_t>(*current().pid), true);
  ASSERT_TRUE(eventually("the engine's state to be failed", [&] { return current().state == "failed"; }));
  EXPECT_EQ(current().error, "ComfyUI 已退出，请查看启动日志后重试");
  EXPECT_EQ(current().to_json()["pid"], nullptr);
}

TEST_F(EngineControl, ForeignListenerIsAPortConflictAndBlocksTheStart) {
  bind_engine();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  // Accepts and drops every connection, as a program that speaks something else would.
  std::thread server([fd] {
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      ::close(c);
    }
  });
  const ComfyStatus s = current();
  EXPECT_EQ(s.state, "port_conflict");
  EXPECT_FALSE(s.controllable);
  EXPECT_EQ(refusal("start"), "ComfyUI 已在运行或端口被占用，请检查状态");
  EXPECT_EQ(refusal("stop"), "当前 ComfyUI 不是由羽澄启动且无法确认目录，不能关闭；请检查所选目录");
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  server.join();
}

TEST_F(EngineControl, HandStartedEngineIsRecognisedOnlyOnTheEnginePort) {
  bind_engine();
  start_by_hand(free_port());
  EXPECT_EQ(current().state, "stopped");
  EXPECT_FALSE(current().controllable);

  start_by_hand(port);
  ASSERT_TRUE(eventually("the engine started by hand to run", [&] { return current().state == "running"; }))
      << current().state;
  const ComfyStatus s = current();
  EXPECT_FALSE(s.owned);
  EXPECT_TRUE(s.controllable);
  EXPECT_EQ(s.to_json()["external_paths_unverified"], true);
  EXPECT_EQ(*s.pid, hand_started.back().pid());
  EXPECT_EQ(control_and_adopt(engine_place(), "stop", false, expected_of(s)).state, "stopped");
}

TEST_F(EngineControl, StartWithAnInterpreterThatCannotRunLeavesTheFailedRecord) {
  testing::make_engine_folder(engine);
  write_file(engine / "venv" / "bin" / "python", "not a program");
  save_settings({{"comfy_dir", engine.string()}});
  const std::string refused = refusal("start");
  EXPECT_EQ(refused.rfind("启动失败，请查看启动日志：", 0), 0u) << refused;
  const ComfyStatus s = current();
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.error.rfind("启动失败：", 0), 0u) << s.error;
}

TEST_F(EngineControl, FailedStartReachesThePageInChinese) {
  testing::make_engine_folder(engine);
  write_file(engine / "venv" / "bin" / "python", "not a program");
  save_settings({{"comfy_dir", engine.string()}});
  const Response reply = through_routes("POST", "/api/comfy-control", {{"action", "start"}});
  EXPECT_EQ(reply.status, 400);
  // The message with a plain reason, not the fallback that hid a system text.
  EXPECT_EQ(nlohmann::json::parse(reply.body)["error"], "启动失败，请查看启动日志：没有访问权限") << reply.body;
  // The system's own text stays in the record the status shows.
  EXPECT_NE(current().error.find("[Errno 13]"), std::string::npos) << current().error;
}

TEST_F(EngineControl, RecordOfAReplacedProcessIsNotTrusted) {
  bind_engine();
  start_running();
  auto record = read_record(config);
  record["created"] = record["created"].get<double>() - 5;
  write_record(config, record);
  const ComfyStatus s = current();
  // The engine still answers, but it is no longer the recorded process: found as an unowned one.
  EXPECT_FALSE(s.owned);
  EXPECT_TRUE(s.controllable);
}

TEST(DeriveStatus, StatesFromTheObservedFacts) {
  EngineProcess owned;
  owned.pid = 4242;
  owned.created = 1000.5;
  owned.comfy_dir = "/engine";
  owned.output_dir = "/engine/output";
  owned.owned = true;
  owned.started_at = 5000;
  EngineProcess ready = owned;
  ready.ready = true;
  EngineProcess unowned = ready;
  unowned.owned = false;
  unowned.started_at.reset();

  struct Case {
    std::string name;
    std::function<void(Observation&)> change;
    std::string state;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Observation&) {}, "stopped", ""},
      {"online wins", [&](Observation& o) { o.online = true; o.process = ready; o.port_occupied = true; }, "running", ""},
      {"online without a process", [](Observation& o) { o.online = true; }, "running", ""},
      {"owned, young", [&](Observation& o) { o.process = owned; o.now = 5000 + kStartTimeoutSeconds - 1; }, "starting", ""},
      {"owned, too old", [&](Observation& o) { o.process = owned; o.now = 5000 + kStartTimeoutSeconds; }, "unresponsive", ""},
      {"owned, no start time", [&](Observation& o) { o.process = owned; o.process->started_at.reset(); }, "unresponsive", ""},
      {"ready but silent", [&](Observation& o) { o.process = ready; o.now = 5001; }, "unresponsive", ""},
      {"unowned and silent", [&](Observation& o) { o.process = unowned; }, "unresponsive", ""},
      {"foreign listener", [](Observation& o) { o.port_occupied = true; o.record = {{"pid", 7}}; }, "port_conflict", ""},
      {"recorded, gone", [](Observation& o) { o.record = {{"pid", 7}}; }, "failed", "ComfyUI 已退出，请查看启动日志后重试"},
      {"start failed", [](Observation& o) { o.record = {{"error", "启动失败：x"}}; }, "failed", "启动失败：x"},
      {"empty error", [](Observation& o) { o.record = {{"error", ""}}; }, "failed", "ComfyUI 已退出，请查看启动日志后重试"},
      {"bad pid", [](Observation& o) { o.record = {{"pid", "7"}}; }, "stopped", ""},
  };
  for (const Case& c : cases) {
    Observation o;
    o.settings = {"/saved", "/saved/models", "/saved/output"};
    o.now = 1;
    c.change(o);
    const ComfyStatus s = derive_status(o);
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
    EXPECT_EQ(s.controllable, o.process.has_value()) << c.name;
    EXPECT_EQ(s.active_comfy, o.process ? o.process->comfy_dir : "/saved") << c.name;
  }
}

TEST(DeriveStatus, FoldersVersionAndLog) {
  Observation o;
  o.settings = {"/saved", "/saved/models", "/saved/output"};
  o.config_dir = "/config";
  o.folder_version = "0.3.1";
  o.online_version = "0.3.9";
  o.python = "/saved/venv/bin/python";
  o.setup_error = "缺少 Python";
  ComfyStatus s = derive_status(o);
  EXPECT_EQ(s.comfy_version, "0.3.1");
  EXPECT_EQ(s.active_output, "/saved/output");
  EXPECT_EQ(s.log_path, "");
  EXPECT_EQ(s.python, "/saved/venv/bin/python");
  EXPECT_EQ(s.setup_error, "缺少 Python");
  EXPECT_FALSE(s.needs_restart);

  EngineProcess process;
  process.pid = 9;
  process.created = 2;
  process.comfy_dir = "/other";
  process.output_dir = "/other/output";
  o.process = process;
  o.online = true;
  o.log_exists = true;
  o.process_matches_settings = false;
  s = derive_status(o);
  EXPECT_EQ(s.comfy_version, "0.3.9");
  EXPECT_EQ(s.active_comfy, "/other");
  EXPECT_EQ(s.active_output, "/other/output");
  EXPECT_EQ(s.pid, 9);
  EXPECT_EQ(s.created, 2);
  EXPECT_TRUE(s.needs_restart);
  EXPECT_FALSE(s.owned);
  EXPECT_EQ(s.log_path, "/config/comfy-runtime.log");
  EXPECT_EQ(s.to_json()["external_paths_unverified"], true);
}

TEST(FolderVersion, VersionFileThenProjectFileFromTheirHeads) {
  test::TempDir engine;
  const std::string megabyte(1 << 20, ' ');
  const struct {
    std::optional<std::string> version_py;
    std::string pyproject, version;
  } cases[] = {
      {"__version__ = ' 0.3.1 '\n", "version = \"0.2\"", "0.3.1"},
      {std::nullopt, "[project]\nname = \"x\"\nversion = \"0.2\"\n", "0.2"},
      {"__version__ = 0.3", "  version = \"0.2\"", ""},
      // A megabyte in one line of either file: one look at its first 4,096 bytes.
      {"__version__ = " + megabyte + "\"0.3.1\"", "version = '0.2'", "0.2"},
      {"__version__ = \"" + std::string(1'000'000, '1'), "version =" + megabyte + "'0.2'", ""},
      {std::nullopt, megabyte + "\nversion = '0.2'", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(engine / "comfyui_version.py");
    if (c.version_py) test::write_file(engine / "comfyui_version.py", *c.version_py);
    test::write_file(engine / "pyproject.toml", c.pyproject);
    EXPECT_EQ(version_from_folder(engine.path().string()), c.version) << c.version_py.value_or("-").substr(0, 40);
  }
  EXPECT_EQ(version_from_folder(""), "");
}

TEST(DeriveStatus, UrlIsTheLoopbackAddressOfTheConfiguredPort) {
  for (const int port : {18888, 8190}) {
    Observation o;
    o.port = port;
    for (const bool online : {false, true}) {
      o.online = online;
      const auto reply = derive_status(o).to_json();
      EXPECT_EQ(reply["url"], "http://127.0.0.1:" + std::to_string(port) + "/") << port << online;
    }
  }
}

}  // namespace
}  // namespace quorvel::backend::engine
