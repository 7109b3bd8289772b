// The recovery helper mode of the real program against a real backend and stand-in servers.
#include "backend/recovery.h"

#include <gtest/gtest.h>

#include "backend/backend_harness.h"
#include "platform/process.h"

namespace quorvel::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::BackendProcess;
using test::FakeHttpServer;
using test::SiteFixture;

// Runs the helper; its one reply line parsed, and the exit code.
std::pair<json, int> recover(std::vector<std::string> args, int port, int engine_port) {
  args.insert(args.begin(), "--backend-recovery");
  const auto [out, code] = test::run_program(
      args, {{"QUORVEL_PORT", std::to_string(port)}, {"QUORVEL_COMFY_PORT", std::to_string(engine_port)}});
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  return {json::parse(out, nullptr, false), code};
}

TEST(Recovery, InspectAndPortOwnerOfARunningBackend) {
  SiteFixture site;
  BackendProcess backend(site.site());
  const auto [inspect, code] = recover({"inspect"}, backend.port(), test::unused_port());
  EXPECT_EQ(code, 0);
  ASSERT_EQ(inspect["ok"], true) << inspect;
  EXPECT_EQ(inspect["result"]["pid"], backend.pid());
  EXPECT_DOUBLE_EQ(inspect["result"]["created"].get<double>(), platform::process_start_time(backend.pid()).value());
  EXPECT_EQ(inspect["result"]["script"], fs::canonical(QUORVEL_EXE).string());

  const auto [owner, owner_code] = recover({"port-owner"}, backend.port(), 1);
  EXPECT_EQ(owner_code, 0);
  EXPECT_EQ(owner["result"]["occupied"], true);
  EXPECT_EQ(owner["result"]["port"], backend.port());
  EXPECT_EQ(owner["result"]["owners"],
            (json::array({{{"pid", backend.pid()}, {"name", "quorvel"}, {"exe", fs::canonical(QUORVEL_EXE).string()},
                           {"is_quorvel", true}}})));

  const int free_port = test::unused_port();
  const auto [free, free_code] = recover({"port-owner", std::to_string(free_port)}, backend.port(), 1);
  EXPECT_EQ(free, (json{{"ok", true}, {"result", {{"occupied", false}, {"port", free_port}, {"owners", json::array()}}}}));
}

TEST(Recovery, RefusesWhatIsNotOurBackend) {
  FakeHttpServer foreign({{"/api/desktop-info", {200, R"({"app":"other"})"}}});
  const auto [reply, code] = recover({"inspect"}, foreign.port(), 1);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(reply, (json{{"ok", false}, {"error", "无法确认占用端口的是羽澄后台，请手动检查。"}}));
  // Answers like us, but the listener is not this program started with --backend.
  FakeHttpServer impostor({{"/api/desktop-info", {200, R"({"app":"quorvel"})"}}});
  EXPECT_EQ(recover({"inspect"}, impostor.port(), 1).first["error"], "无法确认后台程序位置，请手动检查。");
  const auto owner = recover({"port-owner", std::to_string(impostor.port())}, 1, 1).first;
  EXPECT_EQ(owner["result"]["owners"][0]["is_quorvel"], false);
  EXPECT_EQ(recover({"reboot"}, 1, 1).first["ok"], false);
  EXPECT_EQ(recover({}, 1, 1).second, 1);
}

TEST(Recovery, StopChecksIdentityAndTheEngineQueue) {
  SiteFixture site;
  BackendProcess backend(site.site());
  const int closed_engine = test::unused_port();
  const json identity = recover({"inspect"}, backend.port(), closed_engine).first["result"];

  json changed = identity;
  changed["created"] = identity["created"].get<double>() + 0.01;
  EXPECT_EQ(recover({"stop", changed.dump()}, backend.port(), closed_engine).first["error"], "后台进程已变化，请重新检查。");
  EXPECT_EQ(recover({"stop", "not json"}, backend.port(), closed_engine).first["error"], "后台进程已变化，请重新检查。");

  FakeHttpServer busy({{"/queue", {200, R"({"queue_running":[[1,"id"]],"queue_pending":[]})"}}});
  EXPECT_EQ(recover({"stop", identity.dump()}, backend.port(), busy.port()).first["error"],
            "还有生成任务，请等待完成或取消后再试。");
  FakeHttpServer odd({{"/queue", {200, R"({"queue_running":[]})"}}});
  EXPECT_EQ(recover({"stop", identity.dump()}, backend.port(), odd.port()).first["error"],
            "无法确认生成任务状态，请稍后重试。");
  EXPECT_FALSE(backend.wait_exit(10ms).has_value());

  FakeHttpServer idle({{"/queue", {200, R"({"queue_running":[],"queue_pending":[]})"}}});
  const auto [stopped, code] = recover({"stop", identity.dump()}, backend.port(), idle.port());
  EXPECT_EQ(stopped, (json{{"ok", true}, {"result", {{"closed", true}}}}));
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(backend.wait_exit(2s).has_value());
}

TEST(Recovery, StopWithTheEnginePortClosedSkipsTheQueueCheck) {
  SiteFixture site;
  BackendProcess backend(site.site());
  const int closed_engine = test::unused_port();
  const json identity = recover({"inspect"}, backend.port(), closed_engine).first["result"];
  EXPECT_EQ(recover({"stop", identity.dump()}, backend.port(), closed_engine).first["result"]["closed"], true);
  EXPECT_TRUE(backend.wait_exit(2s).has_value());
}

}  // namespace
}  // namespace quorvel::backend
