// What the tool routes share: the engine-reported upload name is accepted only in our own shape
// and outside any subfolder, and the URL the page reads the upload back from.
#include "backend/pipelines/tool_submission.h"

#include <gtest/gtest.h>

#include "backend/engine/engine_client.h"
#include "backend/errors.h"

namespace quorvel::backend::pipelines {
namespace {

// Answers every upload with `reply` and remembers the name it was sent.
class UploadEngine : public engine::EngineClient {
 public:
  std::string reply;
  std::string last_target, last_body;
  engine::EngineResponse send(const engine::EngineRequest& request) override {
    last_target = request.target;
    last_body = request.body;
    return {200, reply};
  }
  std::unique_ptr<engine::EngineSocket> open_socket(const std::string&, engine::milliseconds) override {
    throw engine::EngineError(engine::EngineError::Kind::Connect, "no socket");
  }
};

const std::string kHex = "0123456789abcdef0123456789abcdef";

TEST(ToolUploads, OnlyOurOwnNameShapeIsAccepted) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"quorvel_" + kHex + ".png", true},
      {"quorvel_" + kHex + ".jpg", true},
      {"Quorvel_0123456789ABCDEF0123456789ABCDEF.WEBP", true},
      {"quorvel_" + kHex + ".jpeg", false},
      {"quorvel_" + kHex + ".gif", false},
      {"quorvel_" + kHex.substr(1) + ".png", false},
      {"quorvel_" + kHex + "0.png", false},
      {"quorvel_" + kHex.substr(1) + "g.png", false},
      {"sub/quorvel_" + kHex + ".png", false},
      {"quorvel_" + kHex + ".png/..", false},
      {"quorvel_" + kHex + " (1).png", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_engine_upload_name(c.name), c.ok) << c.name;
}

TEST(ToolUploads, TheEnginesAnswerIsChecked) {
  auto engine = std::make_shared<UploadEngine>();
  engine::set_engine_client(engine);
  const NormalizedImage image{"png bytes", "png", false};
  const std::string sent = jobs::upload_name(image.bytes, "png");
  const struct {
    nlohmann::json reply;
    bool ok;
  } cases[] = {
      {{{"name", sent}, {"subfolder", ""}, {"type", "input"}}, true},
      {{{"name", sent}}, true},
      {{{"name", sent}, {"subfolder", "x"}, {"type", "input"}}, false},
      {{{"name", sent}, {"subfolder", 1}}, false},
      {{{"name", "../" + sent}}, false},
      {{{"name", "other.png"}}, false},
      {{{"name", 5}}, false},
      {nlohmann::json::array(), false},
  };
  for (const auto& c : cases) {
    engine->reply = c.reply.dump();
    try {
      EXPECT_EQ(upload_tool_image(image), sent) << c.reply.dump();
      EXPECT_TRUE(c.ok) << c.reply.dump();
    } catch (const ValidationError& e) {
      EXPECT_FALSE(c.ok) << c.reply.dump();
      EXPECT_STREQ(e.what(), "ComfyUI 返回的上传图片路径无效");
    }
  }
  EXPECT_EQ(engine->last_target, "/upload/image");
  EXPECT_NE(engine->last_body.find(sent), std::string::npos);
  engine::set_engine_client(nullptr);
}

TEST(ToolFailures, OnlyEngineConnectionTextReachesTheReply) {
  const SubmitFamily family{"", "无法提交精修任务", "精修工作流校验失败", false};
  const ToolReply engine_down =
      tool_failure(family, engine::EngineError(engine::EngineError::Kind::Connect, "[Errno 111] Connection refused"));
  EXPECT_EQ(engine_down.status, 502);
  EXPECT_EQ(nlohmann::json(engine_down.body),
            nlohmann::json::parse(R"({"error":"无法提交精修任务","details":"[Errno 111] Connection refused"})"));
  const ToolReply other = tool_failure(family, std::runtime_error("workflow template missing: /home/u/site/x.json"));
  EXPECT_EQ(other.status, 502);
  EXPECT_EQ(other.body.dump(), R"({"error":"无法提交精修任务"})");
}

TEST(ToolUploads, SourceUrl) {
  EXPECT_EQ(source_url("quorvel_" + kHex + ".png"), "/api/source?filename=quorvel_" + kHex + ".png");
}

}  // namespace
}  // namespace quorvel::backend::pipelines
