// The engine queue test and the busy guard's order.
#include "backend/maintenance/busy_guard.h"

#include <gtest/gtest.h>

#include <memory>

#include "backend/engine/engine_client.h"
#include "maintenance_fixture.h"

namespace quorvel::backend::maintenance {
namespace {

// Each case gets a fresh scripted engine installed as the global client, so no reply carries over
// between cases. The queue counts as Busy when either list has an entry, and as Idle only when
// both keys hold empty lists. A missing key, a non-list value, a non-200 status or a refused
// connection all give Unknown.
TEST(EngineQueue, BusyIdleOrUnknown) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    bool connect_fails;
    QueueState expected;
  };
  const Case cases[] = {
      {"running", 200, R"({"queue_running": [[1, "a"]], "queue_pending": []})", false, QueueState::Busy},
      {"pending", 200, R"({"queue_running": [], "queue_pending": [[2, "b"]]})", false, QueueState::Busy},
      {"idle", 200, R"({"queue_running": [], "queue_pending": []})", false, QueueState::Idle},
      {"a list missing", 200, R"({"queue_running": []})", false, QueueState::Unknown},
      {"not a list", 200, R"({"queue_running": [], "queue_pending": {}})", false, QueueState::Unknown},
      {"engine error", 500, R"({"error": "x"})", false, QueueState::Unknown},
      {"request failed", 0, "", true, QueueState::Unknown},
  };
  for (const Case& c : cases) {
    auto engine = std::make_shared<testing::ScriptedEngine>();
    engine->replies["GET /queue"] = {c.status, c.body};
    engine->refuse = c.connect_fails;
    engine::set_engine_client(engine);
    EXPECT_EQ(comfy_queue_busy(), c.expected) << c.label;
  }
  // Clears the global client so that later tests do not reach this scripted engine.
  engine::set_engine_client(nullptr);
}

TEST(BusyGuard, RefusalsInOrder) {
  int state_reads = 0;
  // Builds an engine-state reader that returns `value` and counts its calls in `state_reads`, so
  // the test can see when `queue_problem` consults the state.
  auto state = [&](std::string value) {
    return [&state_reads, value] {
      ++state_reads;
      return value;
    };
  };
  EXPECT_EQ(queue_problem(1, QueueState::Busy, state("running")), "当前有模型正在下载，请等待下载完成后再更新");
  EXPECT_EQ(queue_problem(0, QueueState::Busy, state("running")), "正在生成图片或有任务排队，请等待任务完成后再更新");
  // A download in progress, or a Busy queue, is refused before the engine state is read.
  EXPECT_EQ(state_reads, 0);
  EXPECT_EQ(queue_problem(0, QueueState::Unknown, state("running")), "无法确认任务队列，暂不能更新");
  EXPECT_EQ(queue_problem(0, QueueState::Unknown, state("unresponsive")), "无法确认任务队列，暂不能更新");
  EXPECT_EQ(queue_problem(0, QueueState::Unknown, state("stopped")), std::nullopt);
  EXPECT_EQ(queue_problem(0, QueueState::Idle, state("running")), std::nullopt);
  // Three reads, one for each Unknown case. The Idle case answers without asking for the state, so
  // the state is read only when the queue is Unknown.
  EXPECT_EQ(state_reads, 3);
}

class LiveBusyGuard : public testing::MaintenanceEnvironment {};

TEST_F(LiveBusyGuard, StoppedEngineWithUnreadableQueueIsNoProblem) {
  // Nothing listens on the engine port: the queue is unknown and the engine stopped.
  EXPECT_EQ(update_queue_problem(engine::engine_place()), std::nullopt);
  // An engine that answers its statistics but not its queue is running: refused.
  auto engine = std::make_shared<testing::ScriptedEngine>();
  // Only the statistics route is scripted and no queue reply is, so the queue reads Unknown while
  // the engine counts as running.
  engine->replies["GET /system_stats"] = {200, R"({"system": {}, "devices": []})"};
  engine::set_engine_client(engine);
  EXPECT_EQ(update_queue_problem(engine::engine_place()), "无法确认任务队列，暂不能更新");
}

}  // namespace
}  // namespace quorvel::backend::maintenance
