/*
 * Tests job submission end to end against the scripted engine: uploads, the translation of engine
 * refusals into user messages, a whole job's chained progress, preview frames and saved image, the
 * separator used in model file names, and following the next job on a socket opened ahead of it.
 * It also covers each outcome other than Submitted (Refused, NodeErrors, Failed, Unreachable) and
 * checks that none of them leaves a job in the registry. Tests set the engine's behaviour through
 * script() before they submit, then poll the registry's public progress and job_status until the
 * job ends.
 */
#include "backend/jobs/job_submission.h"

#include <gtest/gtest.h>

#include <set>

#include "backend/library/generation_times.h"
#include "backend/jobs/job_routes.h"
#include "jobs_fixture.h"
#include "backend/imaging/png_fixture.h"

namespace quorvel::backend::jobs {
namespace {

using testing::create_request;
using testing::eventually;
using testing::final_status;
using testing::png_texts;
using testing::route_request;
using testing::StandinJobs;
namespace fs = std::filesystem;

// A node_errors body of the kind the engine sends when a LoraLoaderModelOnly input names a file it
// does not list; it is used both as a scripted refusal and as node errors on an accepted prompt.
const std::string kLoraRefusal = R"({"80": {"errors": [{"type": "value_not_in_list", "message": "Value not in list",
  "details": "lora_name: 'x' not in []", "extra_info": {"input_name": "lora_name", "received_value": "x"}}],
  "dependent_outputs": ["9"], "class_type": "LoraLoaderModelOnly"}})";

TEST_F(StandinJobs, UploadAnswersTheEngineName) {
  // The returned name must equal upload_name for the same bytes and extension, and the file must
  // land in the engine's input folder.
  const std::string name = upload_comfy_input("not checked by the engine", "png");
  EXPECT_EQ(name, upload_name("not checked by the engine", "png"));
  EXPECT_TRUE(fs::exists(dir.path() / "input" / name));
}

TEST(ComfyErrorResponse, NamesTheMissingLoraOrPassesTheBodyOn) {
  const nlohmann::json refusal = {{"error", {{"type", "prompt_outputs_failed_validation"}}},
                                  {"node_errors", nlohmann::json::parse(kLoraRefusal)}};
  // Which message is chosen depends on the graph: when node 80's lora_name is kEnhancementLora,
  // the missing-enhancement-model message is given, while any other LoRA, or no graph at all,
  // gives the unrecognised-LoRA message.
  nlohmann::json enhanced = {{"80", {{"inputs", {{"lora_name", kEnhancementLora}}}}}};
  EXPECT_EQ(comfy_error_response(refusal.dump(), &enhanced)["error"],
            "缺少增强画面所需的模型，请检查模型位置，必要时刷新或重启 ComfyUI");
  nlohmann::json other_lora = {{"80", {{"inputs", {{"lora_name", "mine.safetensors"}}}}}};
  EXPECT_EQ(comfy_error_response(refusal.dump(), &other_lora)["error"],
            "所选 LoRA 未被 ComfyUI 识别，请检查模型位置，必要时刷新或重启 ComfyUI");
  EXPECT_EQ(comfy_error_response(refusal.dump())["error"],
            "所选 LoRA 未被 ComfyUI 识别，请检查模型位置，必要时刷新或重启 ComfyUI");
  // A body that is not JSON, with one invalid byte and 5000 extra characters, falls through to the
  // generic refusal, with the body kept as details.
  const std::string long_body = "not json \xff" + std::string(5000, 'x');
  const auto generic = comfy_error_response(long_body);
  EXPECT_EQ(generic["error"], "ComfyUI 拒绝了请求");
  // The invalid 0xFF byte comes back as U+FFFD, the three bytes EF BF BD, so the details stay
  // valid UTF-8.
  EXPECT_EQ(generic["details"].get<std::string>().substr(0, 12), "not json \xEF\xBF\xBD");
  // The expected 3002 bytes are a 3000-byte cut of the body, whose 10-byte prefix has its one 0xFF
  // byte widened to three: 3000 - 10 + 9 + 3.
  EXPECT_EQ(generic["details"].get<std::string>().size(), 3000u - 10u + 9u + 3u);
}

TEST_F(StandinJobs, AWholeJobShowsChainedProgressPreviewsAndItsImages) {
  // All three chained samplers drive the bar, so progress builds up across them instead of
  // restarting at each one.
  auto request = create_request(sampler_graph({"3", "304", "307"}), {"3", "304", "307"});
  request.previews = true;
  const JobSubmission submitted = submit_job(service, request);
  ASSERT_EQ(submitted.outcome, JobSubmission::Outcome::Submitted) << submitted.details;
  const std::string job = submitted.job;

  auto preview = route_request("GET", "/api/jobs/" + job + "/preview");
  // Right after submission no frame exists yet, so the preview answers 204.
  EXPECT_EQ(handle_job_preview(preview, service).status, 204);
  std::set<std::string> stages;
  double highest = 0;
  nlohmann::json maximum;
  bool saw_frame = false;
  ASSERT_TRUE(eventually("the job to succeed", [&] {
        const auto p = registry().public_progress(job);
        // A missing progress record ends the wait early; the status assertions below then decide
        // the result.
        if (!p) return true;
        stages.insert(p->value("stage", ""));
        if ((*p)["value"].is_number()) highest = std::max(highest, (*p)["value"].get<double>());
        if ((*p)["maximum"].is_number()) maximum = (*p)["maximum"];
        auto again = route_request("GET", "/api/jobs/" + job + "/preview");
        const Response r = handle_job_preview(again, service);
        if (r.status == 200) {
          saw_frame = true;
          EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
          EXPECT_EQ(r.header("Cache-Control"), "no-store");
          EXPECT_EQ(r.body.substr(0, 3), "\xFF\xD8\xFF");
        }
        return job_status(service, job)["status"] == "success";
      }));
  EXPECT_TRUE(stages.count("sampling"));
  // Three samplers of the default 4 steps each give a maximum of 3 * 4 = 12.
  EXPECT_EQ(maximum, 12);
  EXPECT_GT(highest, 8);  // the third sampler's steps count on top of the first two
  EXPECT_TRUE(saw_frame);

  const auto status = final_status(service, job);
  ASSERT_EQ(status["status"], "success") << status.dump();
  ASSERT_EQ(status["images"].size(), 1u);
  const auto& image = status["images"][0];
  EXPECT_EQ(image["filename"], "Quorvel_test_00001_.png");
  EXPECT_EQ(image["url"], "/api/image?filename=Quorvel_test_00001_.png&subfolder=&type=output");
  EXPECT_TRUE(image["duration_seconds"].is_number());
  // The job's duration is also written under the image's name in the output folder's
  // generation-times file, and both values must agree.
  const auto times = nlohmann::json::parse(test::read_file(output / assets::kGenerationTimesFile));
  EXPECT_EQ(times["Quorvel_test_00001_.png"]["seconds"], image["duration_seconds"]);
  // The settings record reached the file.
  const auto texts = png_texts(test::read_file(output / "Quorvel_test_00001_.png"));
  // The request's settings are embedded in the saved PNG as a text chunk under kCreateSettingsKey.
  EXPECT_EQ(nlohmann::json::parse(texts.at(kCreateSettingsKey)), request.settings);
  auto after = route_request("GET", "/api/jobs/" + job + "/preview");
  EXPECT_EQ(handle_job_preview(after, service).status, 204);  // frames end with the job
}

TEST_F(StandinJobs, OnlyThePreviewNodesFramesAreKept) {
  // PNG previews and a 0.1 s step delay; only frames of node 304, the chosen preview node, may
  // reach the preview endpoint.
  script({{"preview_format", "png"}, {"step_delay", 0.1}});
  auto request = create_request(sampler_graph({"3", "304"}, 4), {"3", "304"});
  request.previews = true;
  request.preview_node = "304";
  const JobSubmission submitted = submit_job(service, request);
  ASSERT_EQ(submitted.outcome, JobSubmission::Outcome::Submitted);
  const std::string job = submitted.job;
  std::optional<Response> frame;
  nlohmann::json value_after_frame;
  ASSERT_TRUE(eventually("a preview frame or the job's end", [&] {
    auto preview = route_request("GET", "/api/jobs/" + job + "/preview");
    Response r = handle_job_preview(preview, service);
    if (r.status == 200) {
      // Read after the frame: the progress that allowed it is already counted.
      const auto p = registry().public_progress(job);
      value_after_frame = p ? p->value("value", nlohmann::json()) : nlohmann::json();
      frame = std::move(r);
    }
    return frame.has_value() || job_status(service, job)["status"] == "success";
  }));
  ASSERT_TRUE(frame) << "no frame of node 304";
  // Node 3's four steps come first; a frame kept during them would show a value of at most 4.
  EXPECT_TRUE(value_after_frame.is_number() && value_after_frame.get<double>() > 4) << value_after_frame;
  EXPECT_EQ(frame->header("Content-Type"), "image/png");
  // The body must start with the 8-byte PNG signature, matching the scripted preview format.
  EXPECT_EQ(frame->body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(final_status(service, job)["status"], "success");
}

TEST(ModelSeparator, OnlyModelFileInputsTakeThePlatformSeparator) {
  const nlohmann::json graph = nlohmann::json::parse(R"({
    "1": {"class_type": "UNETLoader", "inputs": {"unet_name": "flux\\flux2.safetensors", "weight_dtype": "default"}},
    "2": {"class_type": "LoraLoaderModelOnly", "inputs": {"lora_name": "a\\b/c.safetensors", "model": ["1", 0]}},
    "3": {"class_type": "UpscaleModelLoader", "inputs": {"model_name": "x\\4x.pth"}},
    "4": {"class_type": "SeedVR2LoadDiTModel", "inputs": {"model": "seedvr2\\dit.gguf"}},
    "5": {"class_type": "CLIPTextEncode", "inputs": {"text": "C:\\path\\in a prompt", "clip": ["6", 0]}},
    "6": {"class_type": "SomePluginNode", "inputs": {"model_name": "keep\\this", "model": ["1", 0]}},
    "7": {"class_type": "VAELoader", "inputs": {"vae_name": 3}}
  })");
  struct Case {
    char separator;
    std::vector<std::pair<nlohmann::json::json_pointer, std::string>> values;
  };
  // With '/', every listed loader name has its backslashes turned into slashes; with '\\' the
  // reverse happens, so "a\\b/c" ends up with backslashes only.
  const std::vector<Case> cases = {
      {'/',
       {{"/1/inputs/unet_name"_json_pointer, "flux/flux2.safetensors"},
        {"/2/inputs/lora_name"_json_pointer, "a/b/c.safetensors"},
        {"/3/inputs/model_name"_json_pointer, "x/4x.pth"},
        {"/4/inputs/model"_json_pointer, "seedvr2/dit.gguf"}}},
      {'\\',
       {{"/1/inputs/unet_name"_json_pointer, "flux\\flux2.safetensors"},
        {"/2/inputs/lora_name"_json_pointer, "a\\b\\c.safetensors"}}},
  };
  for (const Case& c : cases) {
    const nlohmann::json out = with_model_separator(graph, c.separator);
    for (const auto& [pointer, value] : c.values) EXPECT_EQ(out[pointer], value) << pointer << " with " << c.separator;
    // Texts, plugin inputs, links and numbers stay as they were.
    EXPECT_EQ(out["5"], graph["5"]);
    EXPECT_EQ(out["6"], graph["6"]);
    EXPECT_EQ(out["7"], graph["7"]);
    EXPECT_EQ(out["2"]["inputs"]["model"], graph["2"]["inputs"]["model"]);
  }
  // A graph that is not an object comes back unchanged.
  EXPECT_EQ(with_model_separator(nlohmann::json::array({1}), '/'), nlohmann::json::array({1}));
}

// The engine lists model files with its own separator and refuses any other name; the graphs
// write "\" whatever the platform, and every submission goes out with the engine's.
TEST_F(StandinJobs, ModelNamesReachTheEngineWithItsSeparator) {
  // sampler_graph writes its UNET name with a backslash, as the templates do.
  const nlohmann::json graph = sampler_graph({"3"});
  ASSERT_EQ(graph["901"]["inputs"]["unet_name"], "test\\unet.safetensors");
  try {
    // Posting the graph unchanged shows that the engine refuses the backslash name as
    // value_not_in_list, so the success below proves that submit_job rewrote it.
    client->submit_prompt({{"prompt", graph}});
    FAIL() << "the engine took a name it does not list";
  } catch (const engine::EngineError& e) {
    EXPECT_EQ(e.status, 400);
    const auto errors = nlohmann::json::parse(e.body)["node_errors"]["901"]["errors"];
    EXPECT_EQ(errors[0]["type"], "value_not_in_list") << e.body;
    EXPECT_EQ(errors[0]["extra_info"]["input_name"], "unet_name");
  }
  const JobSubmission job = submit_job(service, create_request(graph));
  ASSERT_EQ(job.outcome, JobSubmission::Outcome::Submitted) << job.engine_body;
  EXPECT_EQ(final_status(service, job.job)["status"], "success");
}

TEST_F(StandinJobs, TheNextJobIsFollowedOnTheSocketOpenedAheadOfIt) {
  // The first job must finish completely so that its socket has closed before the sockets are
  // counted.
  const JobSubmission first = submit_job(service, create_request(sampler_graph({"3"})));
  ASSERT_EQ(first.outcome, JobSubmission::Outcome::Submitted) << first.details;
  ASSERT_EQ(final_status(service, first.job)["status"], "success");
  // The first job's socket closes with it; the one left was opened ahead of the next job.
  nlohmann::json clients;
  ASSERT_TRUE(eventually("one socket waiting at the engine", [&] {
    // The engine's debug route lists connected sockets; once only one remains, it is the one
    // opened ahead of the next job.
    clients = client->get_json("/__standin/sockets", 2s)["clients"];
    return clients.size() == 1;
  }));

  const JobSubmission second = submit_job(service, create_request(sampler_graph({"3"})));
  ASSERT_EQ(second.outcome, JobSubmission::Outcome::Submitted) << second.details;
  std::set<std::string> stages;
  ASSERT_TRUE(eventually("the second job to succeed", [&] {
    if (const auto p = registry().public_progress(second.job)) stages.insert(p->value("stage", ""));
    return job_status(service, second.job)["status"] == "success";
  }));
  EXPECT_TRUE(stages.count("sampling"));  // its events arrived on that socket
  const nlohmann::json history = client->history(second.job, 2s);
  // The client_id the engine stored with the second prompt, at index 3 of its history prompt
  // entry, must be that waiting socket's id.
  EXPECT_EQ(history[second.job]["prompt"][3]["client_id"], clients[0]);
}

TEST_F(StandinJobs, RefusalsLeaveNoJobBehind) {
  const nlohmann::json lora = nlohmann::json::parse(kLoraRefusal);
  script({{"refuse_prompt", lora}});
  auto graph = sampler_graph({"3"});
  // Node 80 names kEnhancementLora, so the same refusal translates into the
  // missing-enhancement-model message.
  graph["80"] = {{"class_type", "LoraLoaderModelOnly"}, {"inputs", {{"lora_name", kEnhancementLora}}}};
  JobSubmission refused = submit_job(service, create_request(graph));
  ASSERT_EQ(refused.outcome, JobSubmission::Outcome::Refused);
  EXPECT_EQ(refused.engine_status, 400);
  EXPECT_EQ(comfy_error_response(refused.engine_body, &graph)["error"],
            "缺少增强画面所需的模型，请检查模型位置，必要时刷新或重启 ComfyUI");
  // A refused submission never registers its job.
  EXPECT_FALSE(registry().has_job(refused.job));

  // A refusal of another type gets the generic message, and the engine body stays findable in
  // details.
  script({{"refuse_prompt", {{"3", {{"errors", {{{"type", "required_input_missing"}}}}}}}}});
  refused = submit_job(service, create_request(sampler_graph({"3"})));
  ASSERT_EQ(refused.outcome, JobSubmission::Outcome::Refused);
  const auto generic = comfy_error_response(refused.engine_body, &graph);
  EXPECT_EQ(generic["error"], "ComfyUI 拒绝了请求");
  EXPECT_NE(generic["details"].get<std::string>().find("required_input_missing"), std::string::npos);

  // Accepted, but with node errors: the queued job is taken back.
  script({{"refuse_prompt", nullptr}, {"accept_node_errors", lora}, {"step_delay", 0.5}});
  const JobSubmission with_errors = submit_job(service, create_request(sampler_graph({"3"})));
  ASSERT_EQ(with_errors.outcome, JobSubmission::Outcome::NodeErrors);
  EXPECT_EQ(with_errors.node_errors, lora);
  // A job accepted with node errors is withdrawn from both the registry and the engine queue.
  EXPECT_FALSE(registry().has_job(with_errors.job));
  EXPECT_FALSE(queue_holds(client->queue(), with_errors.job, true, true));

  // The engine answers another prompt id: the job fails instead of staying unknown.
  const std::string foreign = new_uuid();
  // The engine replies with a different prompt id; submit_job reports Failed with
  // kPromptIdMismatch instead of tracking either id.
  script({{"accept_node_errors", nullptr}, {"echo_prompt_id", foreign}});
  const JobSubmission mismatch = submit_job(service, create_request(sampler_graph({"3"})));
  ASSERT_EQ(mismatch.outcome, JobSubmission::Outcome::Failed);
  EXPECT_EQ(mismatch.error, kPromptIdMismatch);
  EXPECT_FALSE(registry().has_job(mismatch.job));
  // The prompt queued under the foreign id must also leave the engine queue.
  EXPECT_TRUE(eventually("the foreign job to leave the queue",
                         [&] { return !queue_holds(client->queue(), foreign, true, true); }));
}

TEST_F(StandinJobs, ASubmissionWithoutAnswerCountsWhenTheJobIsQueued) {
  // Prompt POSTs give up after 800 ms while the engine replies only after 3 s, so the submission
  // times out even though the engine does queue the job.
  engine::set_engine_client(std::make_shared<testing::QuickPromptClient>(port, std::chrono::milliseconds(800)));
  script({{"prompt_reply_delay", 3}});
  const JobSubmission late = submit_job(service, create_request(sampler_graph({"3"})));
  // With no reply at all, the job still counts as Submitted because it is found queued, and it is
  // tracked to success.
  EXPECT_EQ(late.outcome, JobSubmission::Outcome::Submitted) << late.details;
  EXPECT_TRUE(registry().has_job(late.job));
  EXPECT_EQ(final_status(service, late.job)["status"], "success");

  // A node without inputs is refused by the engine itself, so the outcome is Refused and not the
  // time-out path.
  const JobSubmission broken = submit_job(service, create_request({{"1", {{"class_type", "Nothing"}}}}));
  EXPECT_EQ(broken.outcome, JobSubmission::Outcome::Refused);  // no inputs: the engine's own refusal
  // No engine listens on a free port: the outcome is Unreachable, nothing is registered, and the
  // fixture client is then restored for TearDown.
  engine::set_engine_client(std::make_shared<engine::LoopbackEngineClient>(engine::testing::free_port()));
  const JobSubmission nobody = submit_job(service, create_request(sampler_graph({"3"})));
  EXPECT_EQ(nobody.outcome, JobSubmission::Outcome::Unreachable);
  EXPECT_FALSE(registry().has_job(nobody.job));
  engine::set_engine_client(client);
}

}  // namespace
}  // namespace quorvel::backend::jobs
