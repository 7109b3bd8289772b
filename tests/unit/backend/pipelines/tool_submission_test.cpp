// What the tool routes share: the engine-reported upload name is accepted only in our own shape
// and outside any subfolder, and the URL the page reads the upload back from.
// (The name shapes themselves are tabled in jobs/job_submission_test.)
#include "backend/pipelines/tool_submission.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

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

TEST(ToolFailures, WhatTheWorkThrowsBecomesItsReply) {
  const SubmitFamily family{"", "无法提交精修任务", "精修工作流校验失败", false};
  const struct {
    std::function<ToolReply()> work;
    int status;
    std::string body;
  } cases[] = {
      {[] { return tool_error(200, "ok"); }, 200, R"({"error":"ok"})"},
      {[]() -> ToolReply { throw ValidationError("请选择原图"); }, 400, R"({"error":"请选择原图"})"},
      {[]() -> ToolReply { return {200, nlohmann::json(1).at("x")}; }, 400, R"({"error":"请求内容无效"})"},
      {[]() -> ToolReply { throw std::out_of_range("stoi"); }, 400, R"({"error":"请求内容无效"})"},
      {[]() -> ToolReply { throw std::runtime_error("/home/u/x.json"); }, 502, R"({"error":"无法提交精修任务"})"},
      {[]() -> ToolReply { throw engine::EngineError(engine::EngineError::Kind::Timeout, "timed out"); }, 502,
       R"({"details":"timed out","error":"无法提交精修任务"})"},
  };
  for (const auto& c : cases) {
    const ToolReply reply = run_tool_work(family, "请求内容无效", c.work);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body.dump(), c.body);
  }
}

TEST(ToolUploads, SourceUrl) {
  EXPECT_EQ(source_url("quorvel_" + kHex + ".png"), "/api/source?filename=quorvel_" + kHex + ".png");
}

}  // namespace
}  // namespace quorvel::backend::pipelines
