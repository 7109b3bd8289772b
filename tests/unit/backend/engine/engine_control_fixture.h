// The fixture of the engine control tests (runtime and exit-time close).
#pragma once

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/engine/process_record.h"
#include "backend/engine/runtime.h"
#include "backend/errors.h"
#include "engine_fixture.h"
#include "platform/net.h"
#include "platform/process.h"

namespace quorvel::backend::engine::testing {

using namespace std::chrono_literals;

// Engine control tests: no engine outlives its test; helpers to start, script and refuse.
class EngineControl : public EngineEnvironment {
 protected:
  void SetUp() override {
    EngineEnvironment::SetUp();
    ::unsetenv("QUORVEL_STANDIN_SCENARIO");
    set_engine_limits({});
  }

  void TearDown() override {
    // No engine outlives its test.
    if (const long pid = record_pid(read_record(config))) platform::terminate_process(static_cast<pid_t>(pid), true);
    for (auto& child : hand_started) {
      platform::terminate_process(child.pid(), true);
      child.wait_for(5s);
    }
    set_engine_limits({});
    EngineEnvironment::TearDown();
  }

  ComfyStatus current() { return read_status_and_adopt(engine_place()); }

  // Runs a control and answers its refusal text, or "" when it went through.
  std::string refusal(const std::string& action, bool force = false, const nlohmann::json& expected = {}) {
    try {
      control_and_adopt(engine_place(), action, force, expected);
    } catch (const ValidationError& e) {
      return e.what();
    }
    return "";
  }

  void script(const nlohmann::json& changes) {
    ASSERT_TRUE(eventually("the stand-in engine to take a script", [&] {
      try {
        engine_client()->post_json("/__standin/script", changes, 2s);
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }));
  }

  void start_running() {
    ASSERT_EQ(refusal("start"), "");
    ASSERT_TRUE(eventually("the started engine to run", [&] { return current().state == "running"; }))
        << current().state;
  }

  // Starts the stand-in engine of the engine folder by hand, as a user would.
  void start_by_hand(int on_port) {
    platform::SpawnOptions options;
    options.argv = {"/usr/bin/python3", "main.py", "--port", std::to_string(on_port)};
    options.cwd = engine;
    options.out = platform::Output::Null;
    options.err = platform::Output::Null;
    platform::Child child;
    ASSERT_FALSE(platform::spawn(options, child));
    hand_started.push_back(std::move(child));
    ASSERT_TRUE(standin_listening(on_port));
  }

  // Shorter engine limits for tests of a hung engine, which wait each of them out.
  void shorten_engine_limits(std::chrono::milliseconds reads) {
    EngineLimits limits;
    limits.stats = reads;
    limits.queue = reads;
    set_engine_limits(limits);
  }

  // How often the stand-in engine was asked `route` (e.g. "GET /system_stats").
  int engine_requests(const std::string& route) {
    const auto counts = engine_client()->get_json("/__standin/requests", 2s);
    return counts.contains(route) ? counts[route].get<int>() : 0;
  }

  nlohmann::json expected_of(const ComfyStatus& s) { return {{"pid", *s.pid}, {"created", *s.created}}; }

  std::vector<platform::Child> hand_started;
};

}  // namespace quorvel::backend::engine::testing
