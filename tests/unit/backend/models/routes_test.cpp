// The inventory as a settings section: present in the full, storage, models and preflight
// scopes only, and fresh after a settings save; the substitute routes and their messages.
#include "backend/models/routes.h"

#include <gtest/gtest.h>

#include "backend/engine/engine_fixture.h"
#include "backend/engine/engine_client.h"
#include "backend/engine/routes.h"
#include "backend/http/router.h"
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

namespace quorvel::backend::models {
namespace {

// The substitute routes through the router: the system group's guards and error mapping.
class SubstituteRoutes : public engine::testing::EngineEnvironment {
 protected:
  void SetUp() override {
    EngineEnvironment::SetUp();
    models = root.path() / "models";
    fs::create_directories(models / "loras/flux");
    test::write_file(models / "loras/flux/Real-Details.safetensors", "12345");
    engine::testing::make_engine_folder(engine);
    engine::testing::add_interpreter(engine);
    engine::save_settings({{"comfy_dir", engine.string()}, {"models_dir", models.string()}});
    register_model_routes(context);
  }
  void TearDown() override {
    engine::set_graph_rewriter(nullptr);
    EngineEnvironment::TearDown();
  }
  Response call(const std::string& method, const std::string& target, const std::string& body = "", bool lan = false) {
    const std::string host = lan ? "192.168.1.5:8795" : "127.0.0.1:8795";
    Request request;
    request.method = method;
    request.target = target;
    request.path = target.substr(0, target.find('?'));
    request.query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    request.listen_port = 8795;
    request.is_lan = lan;
    request.headers = {{"Host", host}, {"Origin", "http://" + host}};
    if (method == "POST") {
      request.body = body;
      request.body_read = true;
      request.headers.emplace("Content-Type", "application/json");
      request.headers.emplace("Content-Length", std::to_string(body.size()));
    }
    return Router(site, context.routes).handle(request);
  }
  static std::string error_of(const Response& r) { return nlohmann::json::parse(r.body).value("error", ""); }

  ServiceContext context;
  fs::path models;
};

TEST_F(SubstituteRoutes, CandidatesOfAModel) {
  const auto unknown = call("GET", "/api/model-candidates?name=flux%5Cnone.safetensors");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(error_of(unknown), "未找到这个模型");
  const auto sam = nlohmann::json::parse(call("GET", "/api/model-candidates?name=sam2.1_hiera_large.pt").body);
  EXPECT_EQ(sam, nlohmann::json::parse(R"({"rewritable": false, "candidates": []})"));
  const auto reply = call("GET", "/api/model-candidates?name=flux%5Creal_details.safetensors");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["rewritable"], true);
  EXPECT_TRUE(body["alias"].is_null());
  EXPECT_EQ(body["candidates"][0], nlohmann::json::parse(R"({"name": "flux/Real-Details.safetensors", "size": 5, "score": 1.05})"));
}

TEST_F(SubstituteRoutes, SavingAnswersEachMessage) {
  const std::string name = R"("name": "flux\\real_details.safetensors")";
  const struct {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{" + name + R"(, "target": 5})", 400, "替代文件无效"},
      {R"({"target": "a.safetensors"})", 400, "请求参数无效"},
      {R"({"name": 7, "target": "a.safetensors"})", 400, "请求参数无效"},
      {R"({"name": "flux\\none.safetensors", "target": "a.safetensors"})", 400, "未找到这个模型"},
      {R"({"name": "sam2.1_hiera_large.pt", "target": "sam2.1_hiera_large.pt"})", 400,
       "这个模型由专用节点读取，不能指定替代文件，请按原文件名放置"},
      {"{" + name + R"(, "target": "../loras/flux/Real-Details.safetensors"})", 400, "所选文件不存在或不在模型文件夹中"},
      {"{" + name + R"(, "target": "flux/none.safetensors"})", 400, "所选文件不存在或不在模型文件夹中"},
  };
  for (const auto& c : cases) {
    const auto reply = call("POST", "/api/model-aliases", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(error_of(reply), c.error) << c.body;
  }
  EXPECT_FALSE(fs::exists(config / "model-aliases.json"));

  const auto saved = call("POST", "/api/model-aliases", "{" + name + R"(, "target": "flux\\Real-Details.safetensors"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(nlohmann::json::parse(saved.body), nlohmann::json::parse(R"({"ok": true, "alias": "flux/Real-Details.safetensors"})"));
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/api/model-candidates?name=flux%5Creal_details.safetensors").body)["alias"],
            "flux/Real-Details.safetensors");
  // The settings' inventory shows it in use.
  Request settings;
  settings.query = "scope=models";
  const auto inventory = nlohmann::json::parse(engine::handle_get_settings(settings, engine::engine_place()).body)["inventory"];
  bool seen = false;
  for (const auto& item : inventory["items"]) {
    if (item["name"] != "flux\\real_details.safetensors") continue;
    seen = true;
    EXPECT_EQ(item["match"], "alias");
    EXPECT_EQ(item["size"], 5);
  }
  EXPECT_TRUE(seen);
  EXPECT_FALSE(inventory.contains("comfy_checked") && inventory["comfy_checked"] == true);

  // Only the host changes it.
  const auto lan = call("POST", "/api/model-aliases", "{" + name + R"(, "target": null})", true);
  EXPECT_EQ(lan.status, 403);
  const auto removed = call("POST", "/api/model-aliases", "{" + name + R"(, "target": null})");
  EXPECT_EQ(nlohmann::json::parse(removed.body), nlohmann::json::parse(R"({"ok": true, "alias": null})"));

  // A damaged file is reported, not replaced.
  test::write_file(config / "model-aliases.json", "{oops");
  const auto damaged = call("POST", "/api/model-aliases", "{" + name + R"(, "target": null})");
  EXPECT_EQ(damaged.status, 400);
  EXPECT_EQ(error_of(damaged), "模型替代配置文件已损坏，无法安全更新");
  EXPECT_EQ(test::read_file(config / "model-aliases.json"), "{oops");
}

}  // namespace
}  // namespace quorvel::backend::models
