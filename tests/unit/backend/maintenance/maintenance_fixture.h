// Shared pieces of the maintenance tests: a scripted engine client and the backend
// environment of the engine tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/engine/engine_client.h"
#include "backend/engine/engine_fixture.h"

namespace quorvel::backend::maintenance::testing {

// Canned replies by "METHOD target"; anything else is a refused connection.
class ScriptedEngine : public engine::EngineClient {
 public:
  std::map<std::string, engine::EngineResponse> replies;
  bool refuse = false;
  std::vector<std::string> calls;

  engine::EngineResponse send(const engine::EngineRequest& request) override {
    const std::string key = request.method + " " + request.target;
    {
      std::lock_guard guard(lock_);
      calls.push_back(key + (request.body.empty() ? "" : " " + request.body));
    }
    const auto it = replies.find(key);
    if (refuse || it == replies.end()) {
      throw engine::EngineError(engine::EngineError::Kind::Connect, "[Errno 111] Connection refused");
    }
    return it->second;
  }
  std::unique_ptr<engine::EngineSocket> open_socket(const std::string&, engine::milliseconds) override {
    throw engine::EngineError(engine::EngineError::Kind::Connect, "[Errno 111] Connection refused");
  }

 private:
  std::mutex lock_;
};

using MaintenanceEnvironment = engine::testing::EngineEnvironment;

}  // namespace quorvel::backend::maintenance::testing
