// Freeing graphics memory with a scripted nvidia-smi sequence and a scripted engine.
#include "backend/maintenance/free_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "backend/http/router.h"
#include "backend/maintenance/system_routes.h"
#include "backend/service_context.h"
#include "maintenance_fixture.h"
#include "test_support.h"

namespace quorvel::backend::maintenance {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// A stand-in nvidia-smi on PATH that prints one line of `sequence` per call ("fail" or the
// end of the list: exits 9).
class ScriptedCardTool {
 public:
  explicit ScriptedCardTool(const std::vector<std::string>& sequence) {
    std::string lines;
    for (const auto& s : sequence) lines += s + "\n";
    write_file(dir_.path() / "sequence", lines);
    const fs::path bin = dir_.path() / "bin";
    write_file(bin / "nvidia-smi",
               "#!/bin/sh\ncd '" + dir_.path().string() +
                   "'\nn=$(cat count 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > count\n"
                   "line=$(sed -n \"${n}p\" sequence)\nif [ -z \"$line\" ] || [ \"$line\" = fail ]; then exit 9; fi\n"
                   "echo \"$line\"\n");
    fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
  }
  ~ScriptedCardTool() { ::setenv("PATH", old_path_.c_str(), 1); }
  int calls() const {
    const std::string text = test::read_file(dir_.path() / "count");
    return text.empty() ? 0 : std::stoi(text);
  }

 private:
  TempDir dir_;
  std::string old_path_;
};

struct RunResult {
  int status;
  nlohmann::json body;
  int sleeps;
};

RunResult run(bool online, QueueState queue, const std::shared_ptr<testing::ScriptedEngine>& engine) {
  engine::set_engine_client(engine);
  FreeMemorySteps steps = live_free_memory_steps(engine::engine_place());
  int sleeps = 0;
  steps.engine_online = [online] { return online; };
  steps.queue = [queue] { return queue; };
  steps.sleep = [&sleeps](std::chrono::milliseconds pause) {
    EXPECT_EQ(pause, kSampleEvery);
    ++sleeps;
  };
  const Response reply = free_memory(steps);
  engine::set_engine_client(nullptr);
  return {reply.status, nlohmann::json::parse(reply.body), sleeps};
}

std::shared_ptr<testing::ScriptedEngine> freeing_engine(int status = 200) {
  auto engine = std::make_shared<testing::ScriptedEngine>();
  engine->replies["POST /free"] = {status, "{}"};
  return engine;
}

TEST(FreeMemory, RefusesWhenStoppedBusyOrUnknown) {
  ScriptedCardTool tool({"8000"});
  EXPECT_EQ(run(false, QueueState::Idle, freeing_engine()).body["error"], "ComfyUI 未运行，暂无需要释放的显存");
  EXPECT_EQ(run(true, QueueState::Busy, freeing_engine()).body["error"], "正在生成图片，请等待任务完成后再释放显存");
  const RunResult unknown = run(true, QueueState::Unknown, freeing_engine());
  EXPECT_EQ(unknown.status, 409);
  EXPECT_EQ(unknown.body["error"], "无法确认任务队列，暂不能释放显存");
  EXPECT_EQ(tool.calls(), 0);
}

TEST(FreeMemory, SamplesUntilTheMemorySettles) {
  struct Case {
    const char* label;
    std::vector<std::string> sequence;  // before, then the samples
    nlohmann::json before, after, freed;
    int tool_calls;
  };
  const Case cases[] = {
      {"lowest sample kept", {"8000", "6000", "5000", "5500", "5490", "10"}, 8000, 5000, 3000, 5},
      {"change under 32 MB stops after 1.5 s", {"8000", "7990", "7980", "7975", "100"}, 8000, 7975, 25, 4},
      {"sample unavailable stops", {"8000", "7000", "fail", "10"}, 8000, 7000, 1000, 3},
      {"no first figure", {"fail", "5000", "5000", "5000"}, nullptr, 5000, nullptr, 4},
      {"no figures at all", {}, nullptr, nullptr, nullptr, 2},
      {"at most 6 s", {"9000", "8800", "8600", "8400", "8200", "8000", "7800", "7600", "7400", "7200", "7000", "6800",
                       "6600", "6400"}, 9000, 6600, 2400, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedCardTool tool(c.sequence);
    auto engine = freeing_engine();
    const RunResult result = run(true, QueueState::Idle, engine);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, (nlohmann::json{{"ok", true}, {"before_mb", c.before}, {"after_mb", c.after}, {"freed_mb", c.freed}}));
    EXPECT_EQ(tool.calls(), c.tool_calls);
    EXPECT_EQ(engine->calls, (std::vector<std::string>{R"(POST /free {"unload_models": true, "free_memory": true})"}));
  }
}

TEST(FreeMemory, EngineFailures) {
  ScriptedCardTool tool({"8000", "8000", "8000", "8000"});
  auto refused = freeing_engine();
  refused->refuse = true;
  const RunResult connection = run(true, QueueState::Idle, refused);
  EXPECT_EQ(connection.status, 502);
  EXPECT_EQ(connection.body["error"], "无法连接 ComfyUI，请检查运行状态");
  EXPECT_TRUE(connection.body.contains("details"));
  const RunResult failed = run(true, QueueState::Idle, freeing_engine(500));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body["error"], "释放显存失败");
}

class FreeMemoryRoute : public testing::MaintenanceEnvironment {};

TEST_F(FreeMemoryRoute, StoppedEngineThroughTheRoute) {
  ServiceContext context;
  context.folders = engine::folders();
  register_system_routes(context);
  Request request;
  request.method = "POST";
  request.target = request.path = "/api/comfy-free-memory";
  request.listen_port = 8795;
  request.headers = {{"Host", "127.0.0.1:8795"}, {"Origin", "http://127.0.0.1:8795"}};
  const Response reply = Router(site, context.routes).handle(request);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(nlohmann::json::parse(reply.body)["error"], "ComfyUI 未运行，暂无需要释放的显存");
  request.headers["Origin"] = "http://evil.example";
  EXPECT_EQ(Router(site, context.routes).handle(request).status, 403);
}

}  // namespace
}  // namespace quorvel::backend::maintenance
