// Shared pieces of the tool route tests (with the pictures of edit_fixtures.h): a flat PNG, an
// engine that is not there, and the stand-in engine fixture with the graph it received.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <vips/vips8>

#include <memory>
#include <string>

#include "../jobs/jobs_fixture.h"
#include "backend/imaging/image_inspect.h"
#include "backend/engine/engine_client.h"
#include "backend/pipelines/tool_submission.h"
#include "edit_fixtures.h"

namespace quorvel::backend::pipelines::testing {

// A flat PNG of the size (cheap to encode and to check even when large).
inline std::string flat_png(int width, int height) {
  ensure_image_library();
  return encode(vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 90, ".png");
}

inline std::string error_of(const ToolReply& reply) {
  return reply.body.contains("error") ? reply.body["error"].get<std::string>() : "";
}

// No engine: every call is a refused connection, so a request that passes its checks ends there.
class NoEngine : public engine::EngineClient {
 public:
  engine::EngineResponse send(const engine::EngineRequest&) override {
    throw engine::EngineError(engine::EngineError::Kind::Connect, "[Errno 111] Connection refused");
  }
  std::unique_ptr<engine::EngineSocket> open_socket(const std::string&, engine::milliseconds) override {
    throw engine::EngineError(engine::EngineError::Kind::Connect, "[Errno 111] Connection refused");
  }
};

class WithoutEngine : public ::testing::Test {
 protected:
  WithoutEngine() { jobs::testing::prepare_service(service); }
  void SetUp() override { engine::set_engine_client(std::make_shared<NoEngine>()); }
  void TearDown() override { engine::set_engine_client(nullptr); }
  ServiceContext service;
};

class StandinTools : public jobs::testing::StandinJobs {
 protected:
  // The graph the engine received for a job (its history entry appears once it has run); a job
  // the history never shows ends the test with a message that says so.
  nlohmann::json engine_graph(const std::string& id) {
    nlohmann::json history;
    const auto found = test::eventually("the engine's history to show job " + id, [&] {
      history = client->history(id, std::chrono::seconds(5));
      return history.contains(id);
    });
    if (!found) throw std::runtime_error(found.message());
    return history.at(id).at("prompt").at(2);
  }
};

}  // namespace quorvel::backend::pipelines::testing
