// The replies of failed submissions: node errors as bare facts, engine bodies kept out of
// replies, one message per outcome.
#include "backend/pipelines/submission_replies.h"

#include <gtest/gtest.h>

#include "backend/pipelines/upscale_groups.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;
using Outcome = jobs::JobSubmission::Outcome;

// An engine node-error map keyed by node id. Its details hold a local path and its extra_info a
// traceback, and neither may appear in a reply.
const json kNodeErrors = {
    {"80",
     {{"class_type", "LoraLoaderModelOnly"},
      {"errors",
       {{{"type", "value_not_in_list"},
         {"message", "Value not in list"},
         {"details", "lora_name: 'C:\\Users\\me\\x.safetensors' not in []"},
         {"extra_info", {{"input_name", "lora_name"}, {"traceback", {"File x.py"}}}}}}}}}};

// Parses the reply body, so a body that is not JSON throws and fails the test.
json body_of(const Response& r) { return json::parse(r.body); }

TEST(SubmissionReplies, NodeErrorFactsOnly) {
  // Only the node id, class type, error type and the input name taken from extra_info (renamed
  // "input") remain; message, details and traceback are dropped.
  EXPECT_EQ(node_error_facts(kNodeErrors),
            json::array({{{"node", "80"}, {"class_type", "LoraLoaderModelOnly"}, {"type", "value_not_in_list"}, {"input", "lora_name"}}}));
  jobs::JobSubmission s;
  s.outcome = Outcome::NodeErrors;
  s.node_errors = kNodeErrors;
  // Node errors give status 400 and a fixed validation message. An empty graph is enough here,
  // because the reply needs only the submission.
  const Response r = submission_failure_reply(s, kTextToImage, json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "工作流校验失败");
  // "Users" occurs only in the details path, and "traceback" only in the node error's extra_info,
  // so these searches of the raw body show both were left out.
  EXPECT_EQ(r.body.find("Users"), std::string::npos);
  EXPECT_EQ(r.body.find("traceback"), std::string::npos);
}

TEST(SubmissionReplies, RefusalsAndUnreachable) {
  jobs::JobSubmission s;
  s.outcome = Outcome::Refused;
  s.engine_status = 400;
  // A refusal whose engine body is JSON carrying the same node errors.
  s.engine_body = json({{"error", {{"message", "Prompt outputs failed validation"}}}, {"node_errors", kNodeErrors}}).dump();
  // The enhancement LoRA of the graph gets its own message.
  const json graph = {{"80", {{"class_type", "LoraLoaderModelOnly"}, {"inputs", {{"lora_name", "flux\\Flux2-Klein-9B-consistency-V2.safetensors"}}}}}};
  Response r = submission_failure_reply(s, kTextToImage, graph);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(body_of(r)["error"], "缺少增强画面所需的模型，请检查模型位置，必要时刷新或重启 ComfyUI");
  EXPECT_EQ(r.body.find("Users"), std::string::npos);
  // A plain-text engine body containing a server path. The reply falls back to the generic refusal
  // message, and its whole body is just that error.
  s.engine_body = "Internal Server Error at /home/me/comfy/server.py";
  r = submission_failure_reply(s, kTextToImage, graph);
  EXPECT_EQ(body_of(r), json({{"error", "ComfyUI 拒绝了请求"}}));

  s.outcome = Outcome::Unreachable;
  // The details text is not part of the checked message, which is the same fixed text naming port
  // 18888.
  s.details = "timed out";
  r = submission_failure_reply(s, kTextToImage, graph);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(body_of(r)["error"], "无法连接 ComfyUI，请确认它运行在 18888 端口");
}

}  // namespace
}  // namespace quorvel::backend::pipelines
