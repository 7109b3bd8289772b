// Job tests against the stand-in engine: one engine per test in its own folders, installed as
// the process-wide engine client, its output folder as the active output folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "../engine/engine_fixture.h"
#include "backend/engine/engine_client.h"
#include "backend/engine/settings.h"
#include "backend/http/message.h"
#include "backend/jobs/job_finish.h"
#include "backend/jobs/job_registry.h"
#include "backend/jobs/job_routes.h"
#include "backend/jobs/job_status.h"
#include "backend/jobs/job_submission.h"
#include "backend/jobs/progress_watcher.h"
#include "backend/models/model_inventory.h"
#include "backend/models/model_references.h"
#include "backend/service_context.h"
#include "platform/net.h"
#include "platform/process.h"
#include "test_support.h"

namespace quorvel::backend::jobs::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using engine::testing::eventually;
using engine::testing::free_port;

// A loopback client whose POST /prompt gives up after `prompt_limit` (the submission's own
// limit is too long for a test of the time-out path).
class QuickPromptClient : public engine::LoopbackEngineClient {
 public:
  QuickPromptClient(int port, std::chrono::milliseconds prompt_limit)
      : LoopbackEngineClient(port), prompt_limit_(prompt_limit) {}
  engine::EngineResponse send(const engine::EngineRequest& request) override {
    if (request.target != "/prompt") return LoopbackEngineClient::send(request);
    engine::EngineRequest quick = request;
    quick.limit = prompt_limit_;
    return LoopbackEngineClient::send(quick);
  }

 private:
  std::chrono::milliseconds prompt_limit_;
};

// A create job of the graph with its first sampler driving the bar.
inline JobRequest create_request(nlohmann::json graph, std::vector<std::string> samplers = {"3"}) {
  JobRequest request;
  request.graph = std::move(graph);
  request.settings_key = kCreateSettingsKey;
  request.settings = {{"prompt", "a cat"}, {"seed", "7"}};
  request.sampling_node = samplers.front();
  if (samplers.size() > 1) request.sampling_nodes = samplers;
  return request;
}

// A service of the test's own: the source tree's templates as its site and its own job
// registry, status reads and finisher records.
inline void prepare_service(ServiceContext& service) {
  service.site = fs::path(QUORVEL_SOURCE_DIR) / "backend";
  make_job_state(service);
}

// Reads the job's status until it is no longer queued or running; a job still at it when the wait
// runs out is a failure that says so.
inline nlohmann::ordered_json final_status(const ServiceContext& service, const std::string& job) {
  nlohmann::ordered_json status;
  const auto ended = eventually("job " + job + " to end", [&] {
    status = job_status(service, job);
    const std::string s = status["status"];
    return s != "queued" && s != "running" && s != "unknown";
  });
  if (!ended) ADD_FAILURE() << ended.message() << ": " << status.dump();
  return status;
}

inline Request route_request(const std::string& method, const std::string& path) {
  Request request;
  request.method = method;
  request.path = path;
  request.target = path;
  return request;
}

class StandinJobs : public ::testing::Test {
 protected:
  StandinJobs() { prepare_service(service); }

  void SetUp() override {
    place_models();
    port = free_port();
    platform::SpawnOptions options;
    options.argv = {"/usr/bin/python3", QUORVEL_SOURCE_DIR "/tests/standins/engine/main.py",
                    "--listen",         "127.0.0.1",
                    "--port",           std::to_string(port),
                    "--base-directory", dir.path().string()};
    options.out = platform::Output::Null;
    options.err = platform::Output::Null;
    if (std::getenv("QUORVEL_STANDIN_LOG")) {
      options.out = platform::Output::File;
      options.err = platform::Output::File;
      options.output_file = std::getenv("QUORVEL_STANDIN_LOG");
    }
    ASSERT_FALSE(platform::spawn(options, engine_process));
    ASSERT_TRUE(engine::testing::standin_listening(port));
    client = std::make_shared<engine::LoopbackEngineClient>(port);
    engine::set_engine_client(client);
    output = dir.path() / "output";
    engine::set_active_folders({dir.path().string(), output.string()});
    script({{"step_delay", 0.05}});
  }

  void TearDown() override {
    registry().clear();
    // Watchers and finisher threads use the engine client; let them end before it goes.
    EXPECT_TRUE(eventually("the watchers and finisher threads to end", [&] {
      return registry().running_watchers() == 0 && service.finished_jobs->running_threads() == 0;
    }));
    engine::set_engine_client(nullptr);
    platform::stop_process_tree(engine_process, 3s);
  }

  JobRegistry& registry() { return *service.job_registry; }
  void script(const nlohmann::json& changes) { client->post_json("/__standin/script", changes, 2s); }
  nlohmann::json requests() { return client->get_json("/__standin/requests", 2s); }

  // The engine checks every model a graph names against its folders: each file the templates
  // and the graph builders need, and the test graphs' own, gets a one-byte stand-in.
  void place_models() {
    std::vector<std::pair<std::string, std::string>> files = {
        {"diffusion_models", kTestUnet}, {"text_encoders", kTestClip}, {"vae", kTestVae}};
    for (const auto& reference :
         models::collect_references(models::read_templates(fs::path(QUORVEL_SOURCE_DIR) / "backend" / "workflows"))) {
      files.emplace_back(reference.folders.empty() ? "checkpoints" : reference.folders.front(), reference.name);
    }
    for (auto [folder, name] : files) {
      std::replace(name.begin(), name.end(), '\\', '/');
      const fs::path target = dir.path() / "models" / folder / fs::path(name);
      fs::create_directories(target.parent_path());
      test::write_file(target, "x");
    }
  }

  // Model files of sampler_graph, written as the templates write them.
  static constexpr const char* kTestUnet = "test\\unet.safetensors";
  static constexpr const char* kTestClip = "test\\clip.safetensors";
  static constexpr const char* kTestVae = "test\\vae.safetensors";

  // loaders 901, 902, 904 and prompt 903 -> latent 5 -> samplers (KSampler, `steps` each,
  // chained) -> decode 905 -> save node `save`.
  static nlohmann::json sampler_graph(const std::vector<std::string>& samplers, int steps = 4,
                                      const std::string& save = "9", const std::string& prefix = "Quorvel_test") {
    const auto link = [](const std::string& id) { return nlohmann::json::array({id, 0}); };
    nlohmann::json graph = {
        {"901", {{"class_type", "UNETLoader"}, {"inputs", {{"unet_name", kTestUnet}, {"weight_dtype", "default"}}}}},
        {"902", {{"class_type", "CLIPLoader"}, {"inputs", {{"clip_name", kTestClip}, {"type", "stable_diffusion"}}}}},
        {"903", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", ""}, {"clip", link("902")}}}}},
        {"5", {{"class_type", "EmptyLatentImage"}, {"inputs", {{"width", 64}, {"height", 48}, {"batch_size", 1}}}}}};
    std::string previous = "5";
    for (const auto& id : samplers) {
      graph[id] = {{"class_type", "KSampler"},
                   {"inputs",
                    {{"model", link("901")},
                     {"seed", 1},
                     {"steps", steps},
                     {"cfg", 1.0},
                     {"sampler_name", "euler"},
                     {"scheduler", "simple"},
                     {"positive", link("903")},
                     {"negative", link("903")},
                     {"latent_image", link(previous)},
                     {"denoise", 1.0}}}};
      previous = id;
    }
    graph["904"] = {{"class_type", "VAELoader"}, {"inputs", {{"vae_name", kTestVae}}}};
    graph["905"] = {{"class_type", "VAEDecode"}, {"inputs", {{"samples", link(previous)}, {"vae", link("904")}}}};
    graph[save] = {{"class_type", "SaveImage"}, {"inputs", {{"images", link("905")}, {"filename_prefix", prefix}}}};
    return graph;
  }

  ServiceContext service;
  test::TempDir dir;
  int port = 0;
  fs::path output;
  platform::Child engine_process;
  std::shared_ptr<engine::LoopbackEngineClient> client;
};

}  // namespace quorvel::backend::jobs::testing
