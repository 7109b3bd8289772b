// The inventory as a settings section: present in the full, storage, models and preflight
// scopes only, and fresh after a settings save.
#include "backend/models/routes.h"

#include <gtest/gtest.h>

#include "backend/engine/engine_fixture.h"
#include "backend/engine/routes.h"
#include "backend/service_context.h"

namespace quorvel::backend::models {
namespace {

namespace fs = std::filesystem;

class InventorySection : public engine::testing::EngineEnvironment {};

TEST_F(InventorySection, InTheFourScopesOnly) {
  ServiceContext context;
  register_model_routes(context);
  engine::testing::make_engine_folder(engine);
  engine::testing::add_interpreter(engine);
  fs::create_directories(root.path() / "models/background_removal");
  test::write_file(root.path() / "models/background_removal/model.onnx", "onnx");
  engine::save_settings({{"comfy_dir", engine.string()}, {"models_dir", (root.path() / "models").string()}});
  for (const char* scope : {"full", "storage", "models", "preflight", "basic", "other"}) {
    Request request;
    request.query = std::string("scope=") + scope;
    const auto reply = nlohmann::json::parse(engine::handle_get_settings(request, engine::engine_place()).body);
    const bool expected = std::string(scope) != "basic" && std::string(scope) != "other";
    ASSERT_EQ(reply.contains("inventory"), expected) << scope;
    if (!expected) continue;
    const auto& inventory = reply["inventory"];
    EXPECT_EQ(inventory["root"], fs::canonical(root.path() / "models").string()) << scope;
    EXPECT_EQ(inventory["scan_roots"].size(), 2u);
    const auto& last = inventory["items"].back();
    EXPECT_EQ(last["name"], "model.onnx");
    EXPECT_EQ(last["size"], 4);
  }
  // A saved models folder takes effect at once.
  fs::create_directories(root.path() / "other-models");
  engine::save_settings({{"models_dir", (root.path() / "other-models").string()}});
  Request request;
  request.query = "scope=models";
  const auto reply = nlohmann::json::parse(engine::handle_get_settings(request, engine::engine_place()).body);
  EXPECT_EQ(reply["inventory"]["root"], fs::canonical(root.path() / "other-models").string());
  EXPECT_TRUE(reply["inventory"]["items"].back()["size"].is_null());
}

}  // namespace
}  // namespace quorvel::backend::models
