// Closing the engine when the program ends, and the engine-close command-line modes.
#include "backend/engine/exit_close.h"

#include <gtest/gtest.h>

#include "engine_control_fixture.h"

namespace quorvel::backend::engine {
namespace {

using testing::EngineControl;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(EngineControl, RecordFlagsOfAnotherTypeAreNotTrustedAndBreakNothing) {
  bind_engine();
  start_running();
  const auto record = read_record(config);
  struct Case {
    const char* key;
    nlohmann::json value;
    bool owned;
  };
  for (const Case& c : {Case{"owned", "yes", false}, Case{"owned", 1, false}, Case{"owned", nullptr, false},
                        Case{"ready", "no", true}, Case{"ready", 0, true}}) {
    auto changed = record;
    changed[c.key] = c.value;
    write_record(config, changed);
    ComfyStatus s;
    ASSERT_NO_THROW(s = current()) << c.key << " " << c.value.dump();
    EXPECT_EQ(s.state, "running") << c.key << " " << c.value.dump();
    EXPECT_EQ(s.owned, c.owned) << c.key << " " << c.value.dump();
    EXPECT_TRUE(s.controllable) << c.key << " " << c.value.dump();
    if (!c.owned) {
      EXPECT_THROW(
          {
            try {
              force_close_owned_for_exit({config, port}, engine.string());
            } catch (const ValidationError& e) {
              EXPECT_STREQ(e.what(), "无法确认生成服务的归属，请先检查 ComfyUI 状态。");
              throw;
            }
          },
          ValidationError);
    }
  }
  write_record(config, record);
}

// Runs the program's engine-close mode; answers its output line and exit code.
std::pair<nlohmann::json, int> run_close_mode(std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.argv = {QUORVEL_EXE};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  const platform::RunResult result = platform::run(options, 30s);
  return {nlohmann::json::parse(result.out, nullptr, false), result.exit_code};
}

TEST_F(EngineControl, CloseOnExitModeAnswersOneJsonLine) {
  bind_engine();
  EXPECT_EQ(run_close_mode({"--close-comfy-on-exit", config.string()}),
            std::make_pair(nlohmann::json{{"ok", false}, {"error", "无效操作"}}, 1));
  EXPECT_EQ(run_close_mode({"--close-comfy-on-exit", config.string(), engine.string()}),
            std::make_pair(nlohmann::json{{"ok", true}, {"result", {{"closed", false}}}}, 0));

  start_running();
  const long pid = *current().pid;
  EXPECT_EQ(run_close_mode({"--close-comfy-on-exit", config.string(), engine.string()}),
            std::make_pair(nlohmann::json{{"ok", true}, {"result", {{"closed", true}}}}, 0));
  EXPECT_FALSE(platform::process_alive(static_cast<pid_t>(pid)));
  EXPECT_EQ(read_record(config), nlohmann::ordered_json::object());
}

TEST_F(EngineControl, OwnedCloseKillsOnlyTheEngineItStarted) {
  bind_engine();
  const auto owned_close = [&] { return run_close_mode({"--close-owned-on-exit", config.string(), engine.string()}); };
  const auto refused = [](const char* message) { return std::make_pair(nlohmann::json{{"ok", false}, {"error", message}}, 1); };
  const auto closed = [](bool value) {
    return std::make_pair(nlohmann::json{{"ok", true}, {"result", {{"closed", value}}}}, 0);
  };
  EXPECT_EQ(owned_close(), closed(false));

  start_by_hand(port);
  EXPECT_EQ(owned_close(), refused("无法确认生成服务的归属，请先检查 ComfyUI 状态。"));
  EXPECT_TRUE(platform::process_alive(hand_started.back().pid()));
  platform::terminate_process(hand_started.back().pid(), true);
  hand_started.back().wait_for(5s);

  start_running();
  const long pid = *current().pid;
  const auto record = read_record(config);
  auto changed = record;
  changed["created"] = record["created"].get<double>() + 1;
  write_record(config, changed);
  EXPECT_EQ(owned_close(), refused("生成服务的进程身份已变化，请刷新状态后重试。"));
  write_record(config, record);
  EXPECT_EQ(owned_close(), closed(true));
  EXPECT_FALSE(platform::process_alive(static_cast<pid_t>(pid)));
  EXPECT_EQ(read_record(config), nlohmann::ordered_json::object());
}

}  // namespace
}  // namespace quorvel::backend::engine
