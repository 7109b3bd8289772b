#include "backend/jobs/job_submission.h"

#include <gtest/gtest.h>

#include <set>

#include "backend/jobs/generation_times.h"
#include "common/file_text.h"
#include "backend/jobs/job_routes.h"
#include "backend/jobs/job_status.h"
#include "backend/jobs/png_chunks.h"
#include "jobs_fixture.h"

namespace quorvel::backend::jobs {
namespace {

using testing::StandinJobs;
namespace fs = std::filesystem;

const std::string kLoraRefusal = R"({"80": {"errors": [{"type": "value_not_in_list", "message": "Value not in list",
  "details": "lora_name: 'x' not in []", "extra_info": {"input_name": "lora_name", "received_value": "x"}}],
  "dependent_outputs": ["9"], "class_type": "LoraLoaderModelOnly"}})";

JobRequest create_request(nlohmann::json graph, std::vector<std::string> samplers = {"3"}) {
  JobRequest request;
  request.graph = std::move(graph);
  request.settings_key = kCreateSettingsKey;
  request.settings = {{"prompt", "a cat"}, {"seed", "7"}};
  request.sampling_node = samplers.front();
  if (samplers.size() > 1) request.sampling_nodes = samplers;
  return request;
}

// Reads the job's status until it is no longer queued or running.
nlohmann::ordered_json final_status(const std::string& job) {
  nlohmann::ordered_json status;
  engine::testing::eventually(
      [&] {
        status = job_status(job);
        const std::string s = status["status"];
        return s != "queued" && s != "running" && s != "unknown";
      },
      std::chrono::milliseconds(20000));
  return status;
}

Request route_request(const std::string& method, const std::string& path) {
  Request request;
  request.method = method;
  request.path = path;
  request.target = path;
  return request;
}

TEST(UploadNames, AreContentAddressed) {
  const std::string bytes = "picture bytes";
  const struct {
    const char* extension;
    const char* ending;
  } cases[] = {{"JPEG", ".jpg"}, {"jpg", ".jpg"}, {".PNG", ".png"}, {"webp", ".webp"}, {"gif", ".png"}, {"", ".png"}};
  std::set<std::string> stems;
  for (const auto& c : cases) {
    const std::string name = upload_name(bytes, c.extension);
    EXPECT_EQ(name.size(), 8 + 32 + std::string(c.ending).size()) << name;
    EXPECT_EQ(name.substr(0, 8), "quorvel_");
    EXPECT_EQ(name.substr(40), c.ending);
    stems.insert(name.substr(0, 40));
  }
  EXPECT_EQ(stems.size(), 1u);
  EXPECT_EQ(upload_name(bytes, "JPEG"), upload_name(bytes, "jpg"));
  EXPECT_NE(upload_name("other", "png"), upload_name(bytes, "png"));
}

TEST(ComfyErrorResponse, NamesTheMissingLoraOrPassesTheBodyOn) {
  const nlohmann::json refusal = {{"error", {{"type", "prompt_outputs_failed_validation"}}},
                                  {"node_errors", nlohmann::json::parse(kLoraRefusal)}};
  nlohmann::json enhanced = {{"80", {{"inputs", {{"lora_name", kEnhancementLora}}}}}};
  EXPECT_EQ(comfy_error_response(refusal.dump(), &enhanced)["error"],
            "缺少增强画面所需的模型，请检查模型位置，必要时刷新或重启 ComfyUI");
  nlohmann::json other_lora = {{"80", {{"inputs", {{"lora_name", "mine.safetensors"}}}}}};
  EXPECT_EQ(comfy_error_response(refusal.dump(), &other_lora)["error"],
            "所选 LoRA 未被 ComfyUI 识别，请检查模型位置，必要时刷新或重启 ComfyUI");
  EXPECT_EQ(comfy_error_response(refusal.dump())["error"],
            "所选 LoRA 未被 ComfyUI 识别，请检查模型位置，必要时刷新或重启 ComfyUI");
  const std::string long_body = "not json \xff" + std::string(5000, 'x');
  const auto generic = comfy_error_response(long_body);
  EXPECT_EQ(generic["error"], "ComfyUI 拒绝了请求");
  EXPECT_EQ(generic["details"].get<std::string>().substr(0, 12), "not json \xEF\xBF\xBD");
  EXPECT_EQ(generic["details"].get<std::string>().size(), 3000u - 10u + 9u + 3u);
}

TEST_F(StandinJobs, AWholeJobShowsChainedProgressPreviewsAndItsImages) {
  auto request = create_request(sampler_graph({"3", "304", "307"}), {"3", "304", "307"});
  request.previews = true;
  const JobSubmission submitted = submit_job(request);
  ASSERT_EQ(submitted.outcome, JobSubmission::Outcome::Submitted) << submitted.details;
  const std::string job = submitted.job;

  auto preview = route_request("GET", "/api/jobs/" + job + "/preview");
  EXPECT_EQ(handle_job_preview(preview).status, 204);
  std::set<std::string> stages;
  double highest = 0;
  nlohmann::json maximum;
  bool saw_frame = false;
  engine::testing::eventually(
      [&] {
        const auto p = public_progress(job);
        if (!p) return true;
        stages.insert(p->value("stage", ""));
        if ((*p)["value"].is_number()) highest = std::max(highest, (*p)["value"].get<double>());
        if ((*p)["maximum"].is_number()) maximum = (*p)["maximum"];
        auto again = route_request("GET", "/api/jobs/" + job + "/preview");
        const Response r = handle_job_preview(again);
        if (r.status == 200) {
          saw_frame = true;
          EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
          EXPECT_EQ(r.header("Cache-Control"), "no-store");
          EXPECT_EQ(r.body.substr(0, 3), "\xFF\xD8\xFF");
        }
        return job_status(job)["status"] == "success";
      },
      std::chrono::milliseconds(20000));
  EXPECT_TRUE(stages.count("sampling"));
  EXPECT_EQ(maximum, 12);
  EXPECT_GT(highest, 8);  // the third sampler's steps count on top of the first two
  EXPECT_TRUE(saw_frame);

  const auto status = final_status(job);
  ASSERT_EQ(status["status"], "success") << status.dump();
  ASSERT_EQ(status["images"].size(), 1u);
  const auto& image = status["images"][0];
  EXPECT_EQ(image["filename"], "Quorvel_test_00001_.png");
  EXPECT_EQ(image["url"], "/api/image?filename=Quorvel_test_00001_.png&subfolder=&type=output");
  EXPECT_TRUE(image["duration_seconds"].is_number());
  const auto times = nlohmann::json::parse(test::read_file(output / kGenerationTimesFile));
  EXPECT_EQ(times["Quorvel_test_00001_.png"]["seconds"], image["duration_seconds"]);
  // The settings record reached the file.
  const auto texts = png_texts(test::read_file(output / "Quorvel_test_00001_.png"));
  EXPECT_EQ(nlohmann::json::parse(texts.at(kCreateSettingsKey)), request.settings);
  auto after = route_request("GET", "/api/jobs/" + job + "/preview");
  EXPECT_EQ(handle_job_preview(after).status, 204);  // frames end with the job
}

TEST_F(StandinJobs, StagesFollowTheTemplateNodes) {
  // 3 samples, 9002 upscales (progress of a node that is not a sampler), 479 finishes.
  nlohmann::json graph = sampler_graph({"3"}, 4, "479");
  graph["9002"] = {{"class_type", "UltimateSDUpscale"}, {"inputs", {{"image", {"3", 0}}, {"steps", 6}}}};
  graph["479"]["inputs"]["images"] = {"9002", 0};
  const JobSubmission submitted = submit_job(create_request(graph));
  ASSERT_EQ(submitted.outcome, JobSubmission::Outcome::Submitted);
  std::vector<std::string> seen;
  engine::testing::eventually([&] {
    const auto p = public_progress(submitted.job);
    const std::string stage = p ? p->value("stage", "") : "";
    if (!stage.empty() && (seen.empty() || seen.back() != stage)) seen.push_back(stage);
    if (stage == "upscaling") {
      EXPECT_TRUE((*p)["value"].is_null());
    }
    return job_status(submitted.job)["status"] == "success";
  });
  const std::vector<std::string> order = {"sampling", "upscaling"};
  auto it = std::search(seen.begin(), seen.end(), order.begin(), order.end());
  EXPECT_NE(it, seen.end()) << nlohmann::json(seen).dump();
}

TEST_F(StandinJobs, RefusalsLeaveNoJobBehind) {
  const nlohmann::json lora = nlohmann::json::parse(kLoraRefusal);
  script({{"refuse_prompt", lora}});
  auto graph = sampler_graph({"3"});
  graph["80"] = {{"class_type", "LoraLoaderModelOnly"}, {"inputs", {{"lora_name", kEnhancementLora}}}};
  JobSubmission refused = submit_job(create_request(graph));
  ASSERT_EQ(refused.outcome, JobSubmission::Outcome::Refused);
  EXPECT_EQ(refused.engine_status, 400);
  EXPECT_EQ(comfy_error_response(refused.engine_body, &graph)["error"],
            "缺少增强画面所需的模型，请检查模型位置，必要时刷新或重启 ComfyUI");
  EXPECT_FALSE(has_job(refused.job));

  script({{"refuse_prompt", {{"3", {{"errors", {{{"type", "required_input_missing"}}}}}}}}});
  refused = submit_job(create_request(sampler_graph({"3"})));
  ASSERT_EQ(refused.outcome, JobSubmission::Outcome::Refused);
  const auto generic = comfy_error_response(refused.engine_body, &graph);
  EXPECT_EQ(generic["error"], "ComfyUI 拒绝了请求");
  EXPECT_NE(generic["details"].get<std::string>().find("required_input_missing"), std::string::npos);

  // Accepted, but with node errors: the queued job is taken back.
  script({{"refuse_prompt", nullptr}, {"accept_node_errors", lora}, {"step_delay", 0.5}});
  const JobSubmission with_errors = submit_job(create_request(sampler_graph({"3"})));
  ASSERT_EQ(with_errors.outcome, JobSubmission::Outcome::NodeErrors);
  EXPECT_EQ(with_errors.node_errors, lora);
  EXPECT_FALSE(has_job(with_errors.job));
  EXPECT_FALSE(queue_holds(client->queue(), with_errors.job, true, true));

  // The engine answers another prompt id: the job fails instead of staying unknown.
  const std::string foreign = new_uuid();
  script({{"accept_node_errors", nullptr}, {"echo_prompt_id", foreign}});
  const JobSubmission mismatch = submit_job(create_request(sampler_graph({"3"})));
  ASSERT_EQ(mismatch.outcome, JobSubmission::Outcome::Failed);
  EXPECT_EQ(mismatch.error, kPromptIdMismatch);
  EXPECT_FALSE(has_job(mismatch.job));
  EXPECT_TRUE(engine::testing::eventually([&] { return !queue_holds(client->queue(), foreign, true, true); }));
}

TEST_F(StandinJobs, ASubmissionWithoutAnswerCountsWhenTheJobIsQueued) {
  engine::set_engine_client(std::make_shared<testing::QuickPromptClient>(port, std::chrono::milliseconds(800)));
  script({{"prompt_reply_delay", 3}});
  const JobSubmission late = submit_job(create_request(sampler_graph({"3"})));
  EXPECT_EQ(late.outcome, JobSubmission::Outcome::Submitted) << late.details;
  EXPECT_TRUE(has_job(late.job));
  EXPECT_EQ(final_status(late.job)["status"], "success");

  const JobSubmission broken = submit_job(create_request({{"1", {{"class_type", "Nothing"}}}}));
  EXPECT_EQ(broken.outcome, JobSubmission::Outcome::Refused);  // no inputs: the engine's own refusal
  engine::set_engine_client(std::make_shared<engine::LoopbackEngineClient>(engine::testing::free_port()));
  const JobSubmission nobody = submit_job(create_request(sampler_graph({"3"})));
  EXPECT_EQ(nobody.outcome, JobSubmission::Outcome::Unreachable);
  EXPECT_FALSE(has_job(nobody.job));
  engine::set_engine_client(client);
}

TEST_F(StandinJobs, ExecutionErrorsAreTranslated) {
  script({{"fail_node", "3"}});
  const JobSubmission submitted = submit_job(create_request(sampler_graph({"3"})));
  ASSERT_EQ(submitted.outcome, JobSubmission::Outcome::Submitted);
  const auto status = final_status(submitted.job);
  EXPECT_EQ(status, (nlohmann::ordered_json{{"status", "error"},
                                             {"error", "显存不足，请降低生成尺寸、关闭细节放大或释放显存后重试"},
                                             {"node", "KSampler"}}));
}

TEST_F(StandinJobs, ADroppedSocketIsFollowedAgain) {
  script({{"drop_ws", 2}, {"step_delay", 0.3}});
  const JobSubmission submitted = submit_job(create_request(sampler_graph({"3"}, 6)));
  ASSERT_EQ(submitted.outcome, JobSubmission::Outcome::Submitted);
  std::optional<nlohmann::json> last;
  engine::testing::eventually([&] {
    last = public_progress(submitted.job);
    return last && last->value("value", nlohmann::json()) == 6;
  });
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value("value", nlohmann::json()), 6);  // progress after the drop arrived too
  EXPECT_GE(requests()["GET /ws"].get<int>(), 2);
  EXPECT_EQ(final_status(submitted.job)["status"], "success");
}

TEST_F(StandinJobs, ALateHistoryEntryStillGetsItsOutputsProcessedOnce) {
  script({{"history_delay", 1.5}, {"output_mode", "rgba_opaque"}});
  const JobSubmission submitted = submit_job(create_request(sampler_graph({"3"}, 2)));
  ASSERT_EQ(submitted.outcome, JobSubmission::Outcome::Submitted);
  const fs::path file = output / "Quorvel_test_00001_.png";
  // No status read: the finished-job thread waits for the history and rewrites the file.
  ASSERT_TRUE(engine::testing::eventually([&] {
    const auto bytes = read_file_bytes(file);
    const auto pixels = bytes ? inspect_png(*bytes) : std::nullopt;
    return pixels && pixels->color_type == 2;
  }));
  ASSERT_TRUE(engine::testing::eventually([&] { return finished_job_threads() == 0; }));
  const auto rewritten = test::read_file(file);
  EXPECT_TRUE(png_texts(rewritten).count(kCreateSettingsKey));
  const auto when = fs::last_write_time(file);
  const auto status = final_status(submitted.job);
  EXPECT_EQ(status["status"], "success");
  EXPECT_TRUE(status["images"][0]["duration_seconds"].is_number());
  job_status(submitted.job);
  EXPECT_EQ(fs::last_write_time(file), when);
  EXPECT_EQ(test::read_file(file), rewritten);
}

TEST_F(StandinJobs, CancelQueuedRunningAndForeignJobs) {
  script({{"step_delay", 0.3}});
  const JobSubmission running = submit_job(create_request(sampler_graph({"3"}, 20)));
  const JobSubmission queued = submit_job(create_request(sampler_graph({"3"}, 20)));
  ASSERT_EQ(running.outcome, JobSubmission::Outcome::Submitted);
  ASSERT_EQ(queued.outcome, JobSubmission::Outcome::Submitted);
  ASSERT_TRUE(engine::testing::eventually([&] { return job_status(running.job)["status"] == "running"; }));
  EXPECT_EQ(job_status(queued.job)["status"], "queued");

  auto cancel_queued = route_request("POST", "/api/jobs/" + queued.job + "/cancel");
  Response r = handle_job_cancel(cancel_queued);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["cancelled"], true);
  EXPECT_EQ(job_status(queued.job)["status"], "cancelled");
  EXPECT_EQ(public_progress(queued.job)->value("cancel_requested", false), true);

  auto cancel_running = route_request("POST", "/api/jobs/" + running.job + "/cancel");
  EXPECT_EQ(handle_job_cancel(cancel_running).status, 200);
  EXPECT_EQ(final_status(running.job)["status"], "cancelled");

  auto unknown = route_request("POST", "/api/jobs/" + new_uuid() + "/cancel");
  r = handle_job_cancel(unknown);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "未找到本应用的任务");

  // Jobs queued before a restart of the service: ours may be stopped, others not.
  script({{"step_delay", 0.3}});
  const std::string blocker = new_uuid();
  client->submit_prompt({{"prompt", sampler_graph({"3"}, 20)}, {"prompt_id", blocker}});
  const std::string ours = new_uuid();
  const std::string theirs = new_uuid();
  client->submit_prompt({{"prompt", sampler_graph({"3"})},
                         {"prompt_id", ours},
                         {"extra_data", {{"extra_pnginfo", {{kToolSettingsKey, {{"tool", "retouch"}}}}}}}});
  client->submit_prompt({{"prompt", sampler_graph({"3"})}, {"prompt_id", theirs}});
  auto foreign = route_request("POST", "/api/jobs/" + theirs + "/cancel");
  EXPECT_EQ(handle_job_cancel(foreign).status, 404);
  auto restored = route_request("POST", "/api/jobs/" + ours + "/cancel");
  EXPECT_EQ(handle_job_cancel(restored).status, 200);
  EXPECT_EQ(job_status(ours)["status"], "cancelled");
  EXPECT_TRUE(queue_holds(client->queue(), theirs, false, true));
  client->cancel_job(blocker);
  client->cancel_job(theirs);
}

TEST_F(StandinJobs, StatusOfUnknownAndMalformedJobs) {
  EXPECT_EQ(job_status(new_uuid()), (nlohmann::ordered_json{{"status", "unknown"}}));
  auto bad = route_request("GET", "/api/jobs/not-a-job");
  Response r = handle_job_status(bad);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "任务编号无效");
  engine::set_engine_client(std::make_shared<engine::LoopbackEngineClient>(engine::testing::free_port()));
  auto down = route_request("GET", "/api/jobs/" + new_uuid());
  r = handle_job_status(down);
  EXPECT_EQ(r.status, 502);
  engine::set_engine_client(client);
}

}  // namespace
}  // namespace quorvel::backend::jobs
