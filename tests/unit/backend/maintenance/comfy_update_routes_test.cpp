// The engine version switch through the real program: its routes with the engine running,
// the refusal of a busy switch, and the --git-remote helper mode.
#include "backend/maintenance/comfy_update_routes.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <thread>

#include "backend/engine/runtime.h"
#include "backend/errors.h"
#include "backend/http/router.h"
#include "backend/maintenance/comfy_updater.h"
#include "backend/maintenance/git_remote.h"
#include "backend/maintenance/system_routes.h"
#include "backend/service_context.h"
#include "backend/backend_harness.h"
#include "comfy_git_fixture.h"
#include "maintenance_fixture.h"

namespace quorvel::backend::maintenance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_for_route(const std::function<bool()>& condition, std::chrono::milliseconds limit = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

// The backend's environment for the engine folder of `fixture`, the engine on a free port.
std::map<std::string, std::string> backend_env(const test::SiteFixture& site, const testing::ComfyGitFixture& fixture) {
  return {{"QUORVEL_CONFIG_DIR", site.config().string()},
          {"QUORVEL_COMFY_DIR", fixture.engine.string()},
          {"QUORVEL_COMFY_PORT", std::to_string(test::unused_port())}};
}

// A JSON POST as the backend's own page sends it.
test::HttpReply post(const test::BackendProcess& backend, const std::string& path, const std::string& body) {
  return test::http(backend.port(), "POST", path,
                    {{"Origin", "http://127.0.0.1:" + std::to_string(backend.port())},
                     {"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}},
                    body);
}

TEST(ComfyUpdateProgram, SwitchWithTheEngineRunning) {
  testing::ComfyGitFixture fixture;
  test::SiteFixture site;
  test::BackendProcess backend(site.site(), backend_env(site, fixture));
  auto status = [&] { return test::http(backend.port(), "GET", "/api/comfy-update/status").json(); };
  auto engine_state = [&] { return test::http(backend.port(), "GET", "/api/comfy-status").json()["status"].value("state", ""); };

  const auto before = status();
  EXPECT_TRUE(before["supported"].get<bool>());
  EXPECT_EQ(before["current_version"], "v0.45.0");
  EXPECT_EQ(before["current_commit"], fixture.commit_045.substr(0, 8));
  EXPECT_EQ(before["lan_client"], false);
  EXPECT_EQ(before["task"]["state"], "idle");

  const auto started = post(backend, "/api/comfy-control", R"({"action":"start"})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_TRUE(wait_for_route([&] { return engine_state() == "running"; }, 30s))
      << test::http(backend.port(), "GET", "/api/comfy-status").body << "\n"
      << test::http(backend.port(), "GET", "/api/comfy-logs").body;

  const auto applied = post(backend, "/api/comfy-update/apply", R"({"mode":"update","target":"refs/tags/v0.46.3"})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.json()["ok"], true);
  EXPECT_EQ(applied.json()["task"]["state"], "stopping");
  EXPECT_EQ(applied.json()["task"]["target_version"], "v0.46.3");
  ASSERT_TRUE(wait_for_route([&] { return status()["task"]["state"] == "done"; })) << status().dump();
  const auto after = status();
  // The fixture's edit was set aside, and the message says where.
  const std::string done = after["task"]["message"];
  EXPECT_EQ(done.rfind("已更新至 v0.46.3（已同步依赖）。本地修改（nodes.py）已存入 ComfyUI 目录的 Git 储藏「quorvel-before-update-", 0), 0u)
      << done;
  EXPECT_EQ(after["task"]["restarted"], true);
  EXPECT_EQ(after["current_version"], "v0.46.3");
  EXPECT_EQ(after["previous_snapshot"]["tag"], "v0.45.0");
  EXPECT_EQ(after["can_rollback"], true);
  EXPECT_TRUE(wait_for_route([&] { return engine_state() == "running"; }));
  EXPECT_EQ(test::read_file(fixture.engine / "models/checkpoints/model.safetensors"), "weights");

  // A second switch while one is shown as done starts; a bad target is refused with 400.
  const auto refused = post(backend, "/api/comfy-update/apply", R"({"mode":"update","target":"v0.46.3-rc1"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], "仅支持更新到正式版（例如 v0.45.0），不支持测试版");
  const auto reset = post(backend, "/api/comfy-update/reset", "");
  EXPECT_EQ(reset.json()["state"], "idle");
  // The release check against origin: nothing newer than what is checked out.
  const auto check = post(backend, "/api/comfy-update/check", "");
  EXPECT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.json()["latest_version"], "v0.46.3");
  EXPECT_EQ(check.json()["available"], false);

  ASSERT_EQ(post(backend, "/api/comfy-control", R"({"action":"stop"})").status, 200);
}

// A switch killed in its checkout, then the backend started: it returns the engine folder to
// the version before on its own and the status reports it.
TEST(ComfyUpdateProgram, StartAfterAKillRepairsTheEngineFolder) {
  testing::ComfyGitFixture fixture;
  test::SiteFixture site;
  ComfyUpdaterHooks hooks;
  hooks.engine_folder = [&] { return fixture.engine.string(); };
  hooks.config_dir = site.config();
  hooks.engine_status = [] { return engine::ComfyStatus{}; };
  hooks.engine_control = [](const std::string&) {};
  hooks.busy_problem = [] { return std::optional<std::string>(); };
  hooks.sources = [] { return built_in_sources(); };
  hooks.at_checkout = [&] {
    test::write_file(fixture.engine / "nodes.py", "NODES = 2\n");
    test::write_file(fixture.engine / "extras" / "new_node.py", "NEW = 1\n");
    return true;
  };
  set_git_remote_program(QUORVEL_EXE);
  auto killed = std::make_shared<ComfyUpdater>(hooks);
  killed->start_operation({{"mode", "update"}, {"target", "v0.46.3"}});
  ASSERT_TRUE(wait_for_route([&] { return !engine::folder_rewrite_refusal(); }));
  ASSERT_TRUE(fs::exists(site.config() / kComfyPendingFile));
  ASSERT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 2\n");

  test::BackendProcess backend(site.site(), backend_env(site, fixture));
  auto status = [&] { return test::http(backend.port(), "GET", "/api/comfy-update/status").json(); };
  ASSERT_TRUE(wait_for_route([&] { return status()["task"]["state"] == "done"; })) << status().dump();
  const auto after = status();
  EXPECT_EQ(after["task"]["message"], "上次版本切换被中断，已恢复到切换前的版本 v0.45.0");
  EXPECT_EQ(after["current_version"], "v0.45.0");
  EXPECT_EQ(testing::git_in(fixture.engine, {"rev-parse", "HEAD"}), fixture.commit_045);
  EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n");
  EXPECT_FALSE(fs::exists(fixture.engine / "extras"));
  EXPECT_EQ(fixture.stashes(), "");
  EXPECT_EQ(fixture.backups(), "");
  EXPECT_FALSE(fs::exists(site.config() / kComfyPendingFile));
}

// The backend killed in the middle of a switch with the engine running, then started again: the
// switch is undone (killed while fetching) or finished (killed while the dependencies were being
// installed: they are installed again), the engine the switch stopped runs again, and the task
// says all of it. `killed_in` is the task state at the kill.
void kill_in_the_switch_and_start_again(const std::string& killed_in) {
  const bool finished = killed_in == "installing_deps";  // else the switch is undone
  testing::ComfyGitFixture fixture;
  testing::SilentOrigin silent;
  test::SiteFixture site;
  // The installer: its first run hangs until killed (its id in installer.pid), later runs pass.
  const fs::path runs = fixture.root / "installer-runs.txt";
  const fs::path installer_pid = fixture.root / "installer.pid";
  testing::write_interpreter(fixture.engine, "  echo run >> '" + runs.string() + "'\n"
                                             "  if [ ! -f '" + installer_pid.string() + "' ]; then echo $$ > '" +
                                             installer_pid.string() + "'; exec sleep 120; fi\n"
                                             "  exit 0\n");
  if (!finished) testing::git_in(fixture.engine, {"remote", "set-url", "origin", silent.url()});
  const auto env = backend_env(site, fixture);
  test::BackendProcess killed(site.site(), env);
  const auto engine_state = [](const test::BackendProcess& backend) {
    return test::http(backend.port(), "GET", "/api/comfy-status").json()["status"].value("state", "");
  };
  const auto task = [](const test::BackendProcess& backend) {
    return test::http(backend.port(), "GET", "/api/comfy-update/status").json()["task"];
  };
  ASSERT_EQ(post(killed, "/api/comfy-control", R"({"action":"start"})").status, 200);
  ASSERT_TRUE(wait_for_route([&] { return engine_state(killed) == "running"; }, 30s))
      << test::http(killed.port(), "GET", "/api/comfy-logs").body;
  ASSERT_EQ(post(killed, "/api/comfy-update/apply", R"({"mode":"update","target":"v0.46.3"})").status, 200);
  ASSERT_TRUE(wait_for_route([&] {
    return task(killed)["state"] == killed_in && (!finished || fs::exists(installer_pid));
  })) << task(killed).dump();
  ::kill(killed.pid(), SIGKILL);
  ASSERT_TRUE(killed.wait_exit(30s));
  if (finished) ::kill(std::stoi(test::read_file(installer_pid)), SIGKILL);

  test::BackendProcess again(site.site(), env);
  ASSERT_TRUE(wait_for_route([&] { return task(again)["state"] == "done"; })) << task(again).dump();
  const auto repaired = task(again);
  EXPECT_EQ(repaired["interrupted"], true);
  EXPECT_EQ(repaired["restarted"], true);
  const std::string message = repaired["message"];
  if (finished) {
    EXPECT_EQ(message.rfind("上次版本切换被中断，已完成切换：已更新至 v0.46.3（已同步依赖），ComfyUI 已重新启动。", 0), 0u) << message;
    EXPECT_EQ(repaired["deps_synced"], true);
    EXPECT_EQ(test::read_file(runs), "run\nrun\n") << "the installation the kill cut short ran again";
    EXPECT_EQ(fixture.head(), fixture.commit_0463);
  } else {
    EXPECT_EQ(message, "上次版本切换被中断，版本未改动（仍为 v0.45.0），ComfyUI 已重新启动");
    EXPECT_EQ(fixture.head(), fixture.commit_045);
    EXPECT_EQ(test::read_file(fixture.engine / "nodes.py"), "NODES = 1  # my edit\n");
  }
  EXPECT_FALSE(fs::exists(site.config() / kComfyPendingFile));
  EXPECT_TRUE(wait_for_route([&] { return engine_state(again) == "running"; }, 30s));
  ASSERT_TRUE(wait_for_route([&] { return post(again, "/api/comfy-control", R"({"action":"stop"})").status == 200; }, 30s));
}

TEST(ComfyUpdateProgram, KilledWhileFetchingTheEngineComesBackOnTheVersionBefore) {
  kill_in_the_switch_and_start_again("fetching");
}

TEST(ComfyUpdateProgram, KilledWhileInstallingTheDependenciesTheyAreInstalledAndTheEngineComesBack) {
  kill_in_the_switch_and_start_again("installing_deps");
}

// The backend killed while the dependencies were being installed, its installer left at work:
// the backend started again finishes the switch, and its installer begins only once the one
// left at work has ended, so two never install into the same environment at once.
TEST(ComfyUpdateProgram, KilledWhileInstallingOneInstallerAtATime) {
  testing::ComfyGitFixture fixture;
  test::SiteFixture site;
  testing::GatedInstaller installer(fixture.root.path());
  testing::write_interpreter(fixture.engine, installer.run_lines() + "exit 0\n");
  const auto env = backend_env(site, fixture);
  const auto task = [](const test::BackendProcess& backend) {
    return test::http(backend.port(), "GET", "/api/comfy-update/status").json()["task"];
  };
  {
    test::BackendProcess killed(site.site(), env);
    ASSERT_EQ(post(killed, "/api/comfy-update/apply", R"({"mode":"update","target":"v0.46.3"})").status, 200);
    ASSERT_TRUE(wait_for_route([&] { return installer.begun() == 1; }))
        << "the first installer never began: " << task(killed).dump();
    ::kill(killed.pid(), SIGKILL);
    ASSERT_TRUE(killed.wait_exit(30s));
  }

  test::BackendProcess again(site.site(), env);
  // The repair reaches the dependencies: it says it waits for the earlier installer, or (the
  // fault) starts a second one beside it.
  ASSERT_TRUE(wait_for_route([&] {
    return installer.begun() > 1 || task(again)["message"] == "正在等待上次未完成的 Python 依赖安装结束…";
  })) << task(again).dump();
  EXPECT_EQ(installer.begun(), 1) << test::read_file(installer.runs);
  EXPECT_EQ(task(again)["state"], "installing_deps");
  installer.release();
  ASSERT_TRUE(wait_for_route([&] { return task(again)["state"] == "done"; })) << task(again).dump();
  EXPECT_EQ(std::string(task(again)["message"]).rfind("上次版本切换被中断，已完成切换：已更新至 v0.46.3（已同步依赖）", 0), 0u)
      << task(again).dump();
  // One after the other: the first ended before the second began.
  EXPECT_EQ(installer.steps(), (std::vector<std::string>{"begin", "end", "begin", "end"}))
      << test::read_file(installer.runs);
  EXPECT_FALSE(fs::exists(site.config() / kComfyPendingFile));
}

// The busy guard answers 409 before anything happens.
TEST(ComfyUpdateProgram, BusyIsRefusedWith409) {
  testing::ComfyGitFixture fixture;
  ServiceContext service;
  register_comfy_update_routes(service);
  ComfyUpdaterHooks hooks;
  hooks.engine_folder = [&] { return fixture.engine.string(); };
  hooks.config_dir = fixture.root / "config";
  std::atomic<int> engine_calls = 0;
  hooks.engine_status = [&] { ++engine_calls; return engine::ComfyStatus{}; };
  hooks.engine_control = [&](const std::string&) { ++engine_calls; };
  hooks.busy_problem = [] { return std::optional<std::string>("正在生成图片或有任务排队，请等待任务完成后再更新"); };
  service.comfy_updater = std::make_shared<ComfyUpdater>(hooks);
  Request request;
  request.method = "POST";
  request.path = request.target = "/api/comfy-update/apply";
  request.listen_port = 8795;
  request.headers = {{"Host", "127.0.0.1:8795"}, {"Origin", "http://127.0.0.1:8795"},
                     {"Content-Type", "application/json"}};
  request.body = R"({"mode":"update","target":"v0.46.3"})";
  request.body_read = true;
  request.headers.emplace("Content-Length", std::to_string(request.body.size()));
  const Response reply = Router(fs::path("/nonexistent"), service.routes).handle(request);
  EXPECT_EQ(reply.status, 409);
  EXPECT_NE(reply.body.find("正在生成图片或有任务排队，请等待任务完成后再更新"), std::string::npos) << reply.body;
  EXPECT_EQ(engine_calls, 0);
  EXPECT_EQ(service.comfy_updater->task().state, "idle");
  EXPECT_EQ(testing::git_in(fixture.engine, {"rev-parse", "HEAD"}), fixture.commit_045);
}

TEST(ComfyUpdateProgram, GitRemoteModeAnswersOneLine) {
  testing::ComfyGitFixture fixture;
  const auto [listed, code] = test::run_program({"--git-remote", "list", fixture.origin.string()});
  EXPECT_EQ(code, 0);
  const auto reply = nlohmann::json::parse(listed);
  EXPECT_EQ(reply["ok"], true);
  std::set<std::string> names;
  for (const auto& ref : reply["refs"]) names.insert(ref["name"]);
  EXPECT_TRUE(names.contains("refs/tags/v0.46.3"));
  EXPECT_TRUE(names.contains("refs/tags/v0.46.3^{}"));  // the peeled commit of the annotated tag

  testing::git_in(fixture.engine, {"tag", "-d", "v0.47.0-rc1"});
  // A copy whose tag is not the commit origin advertised is refused and the local tag stays away.
  const auto [refused, refused_code] = test::run_program(
      {"--git-remote", "fetch", fixture.engine.string(), fixture.origin.string(), "v0.46.3", fixture.commit_045});
  EXPECT_EQ(refused_code, 2);
  EXPECT_EQ(nlohmann::json::parse(refused)["ok"], false);
  EXPECT_EQ(testing::git_in(fixture.engine, {"tag", "--list", "v0.46.3"}), "");
  const auto [fetched, fetched_code] = test::run_program(
      {"--git-remote", "fetch", fixture.engine.string(), fixture.origin.string(), "v0.46.3", fixture.commit_0463});
  EXPECT_EQ(fetched_code, 0);
  EXPECT_EQ(nlohmann::json::parse(fetched)["commit"], fixture.commit_0463);
  EXPECT_EQ(testing::git_in(fixture.engine, {"tag", "--list", "v0.46.3"}), "v0.46.3");
  // Only that tag came.
  EXPECT_EQ(testing::git_in(fixture.engine, {"tag", "--list", "v0.47.0-rc1"}), "");

  const auto [usage, usage_code] = test::run_program({"--git-remote", "push", "x"});
  EXPECT_EQ(usage_code, 2);
  EXPECT_EQ(nlohmann::json::parse(usage)["ok"], false);
}

}  // namespace
}  // namespace quorvel::backend::maintenance
