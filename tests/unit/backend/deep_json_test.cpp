// Every JSON the backend reads, given a million levels of nesting: a provider reply reads as a
// failed call, an overlay as none, release metadata as not available, an engine reply as
// invalid, a stored file as damaged, and the program answers and goes on. First each source
// on its own (in this process: a recursive walk of such a tree would end it), then the routes
// of the real program with every such file and service at once.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <regex>

#include "backend/atomic_file.h"
#include "backend/backend_harness.h"
#include "backend/engine/engine_client.h"
#include "backend/errors.h"
#include "backend/lan/store.h"
#include "backend/maintenance/comfy_git_fixture.h"
#include "backend/maintenance/comfy_updater.h"
#include "backend/maintenance/git_remote.h"
#include "backend/maintenance/runtime_components.h"
#include "backend/models/model_sources.h"
#include "backend/net/http_client.h"
#include "backend/prompt/prompt_api.h"
#include "common/file_text.h"
#include "common/update_record.h"
#include "platform/secrets.h"
#include "test_support.h"
#include "tests/standins/online/online_standin.h"
#include "tests/standins/provider/provider_standin.h"

namespace quorvel::backend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kDeepCallFailed = "无法连接所选服务，请检查网络和 API 地址。";
constexpr std::string_view kDeepModelsFailed = "无法连接服务商获取模型列表，请检查网络或 API 地址。";

const std::string& deep_value() {
  static const std::string text = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  return text;
}
// An object of `members` (JSON text, may be empty) and a member "deep" holding the million
// levels: what a source would read, were the depth not refused.
std::string deep_object(const std::string& members = "") {
  return "{" + members + (members.empty() ? "" : ", ") + "\"deep\": " + deep_value() + "}";
}

// What a call gave: its text, or "! " and the message it failed with.
std::string deep_outcome(const std::function<std::string()>& call) {
  try {
    return call();
  } catch (const ValidationError& e) {
    return std::string("! ") + e.what();
  } catch (const engine::EngineError& e) {
    return std::string("! engine ") + (e.kind == engine::EngineError::Kind::Reply ? "reply" : "other");
  }
}

// An engine whose every answer is the deep text.
class DeepEngine : public engine::EngineClient {
 public:
  engine::EngineResponse send(const engine::EngineRequest&) override { return {200, deep_value()}; }
  std::unique_ptr<engine::EngineSocket> open_socket(const std::string&, engine::milliseconds) override {
    throw engine::EngineError(engine::EngineError::Kind::Connect, "no socket here");
  }
};

TEST(DeepJson, EverySourceReadsAMillionLevelsAsBroken) {
  test::TempDir work;
  // The provider stand-in as a custom provider whose name the connection seam moves to it.
  standins::ProviderStandin provider(QUORVEL_SOURCE_DIR, work / "provider");
  test::write_file(work / "machine-id", "00112233445566778899aabbccddeeff\n");
  prompt::PromptEnv env;
  env.config_dir = work / "config";
  fs::create_directories(env.config_dir);
  env.secrets = platform::SecretsSource{work / "data" / "secret.key", work / "machine-id", ::getuid()};
  env.extra_ca_file = provider.ca_file().string();
  const net::IpAddress outside = *net::parse_ip("93.184.216.34");
  env.resolve = [outside](const std::string&) { return std::vector<net::IpAddress>{outside}; };
  env.on_connect = [outside, port = provider.port()](const net::IpAddress& address, int) -> std::optional<int> {
    if (address == outside) return port;
    return std::nullopt;
  };
  const auto provider_settings = [&](const std::string& protocol) {
    prompt::ProviderSettings s;
    s.provider = "custom";
    s.url = "https://provider.test/v1";
    s.model = "deep";
    s.protocol = protocol;
    s.key = platform::protect_secret(*env.secrets, "sk-deep");
    return s;
  };

  // A site whose page names a feed, for the overlay.
  const fs::path site = work / "site";
  test::write_file(site / "model_sources.json",
                   R"({"schema": 1, "hosts": {"allowed": ["feed.test"]}, "items": {"a": {"size": 1}}})");
  test::write_file(site / "index.html", "<meta name='quorvel-update-feed' content='https://feed.test/p/latest.json'>");

  // An engine installation whose origin is the upstream, and a release listing of deep metadata.
  maintenance::testing::ComfyGitFixture git;
  const fs::path upstream = git.root / "up" / "ComfyUI";
  fs::create_directories(upstream.parent_path());
  maintenance::testing::git_in(git.root.path(), {"clone", "-q", "--bare", git.origin.string(), upstream.string()});
  maintenance::testing::git_in(git.engine, {"remote", "set-url", "origin", upstream.string()});
  const std::string release = deep_object(R"("prerelease": false, "draft": false, "published_at": "2026-01-02", "body": "说明")");
  test::FakeHttpServer releases({{"/releases/tags/v0.46.3", {200, release}}, {"/releases/tags/v0.45.0", {200, release}}});
  maintenance::set_git_remote_program(QUORVEL_EXE);
  maintenance::ComfyUpdaterHooks hooks;
  hooks.sources = [&] {
    maintenance::RemoteSources sources = maintenance::built_in_sources();
    sources.upstreams = {upstream.string()};
    sources.mirror_prefixes.clear();
    sources.release_api = "http://127.0.0.1:" + std::to_string(releases.port()) + "/releases/tags";
    return sources;
  };
  hooks.engine_folder = [&] { return git.engine.string(); };
  hooks.config_dir = work / "comfy-config";
  hooks.site = site;
  hooks.engine_status = [] { return engine::ComfyStatus{}; };
  hooks.engine_control = [](const std::string&) {};
  hooks.busy_problem = [] { return std::optional<std::string>(); };

  // Stored files: each written with its members and the million levels.
  const fs::path config = work / "stored";
  const auto stored = [&](const std::string& name, const std::string& members = R"("a": 1)") {
    test::write_file(config / name, deep_object(members));
    return config / name;
  };

  struct Row {
    std::string source;
    std::function<std::string()> read;
    std::string expected;
  };
  const Row rows[] = {
      {"provider reply, chat", [&] { return prompt::call(env, provider_settings("chat"), "x", {}, 20s, ""); },
       "! " + std::string(kDeepCallFailed)},
      {"provider reply, responses", [&] { return prompt::call(env, provider_settings("responses"), "x", {}, 20s, ""); },
       "! " + std::string(kDeepCallFailed)},
      {"provider model list",
       [&] {
         return prompt::fetch_models(env, {{"provider", "custom"}, {"url", "https://provider.test/v1"}, {"key", "deep"}})
             .dump();
       },
       "! " + std::string(kDeepModelsFailed)},
      {"model-source overlay",
       [&] {
         models::ModelSources sources(site, [](const std::string&) {
           return R"({"items": {"a": {"size": 5, "sha256": ")" + std::string(64, 'a') +
                  R"(", "sources": [{"label": "x", "url": "https://feed.test/a"}]}, "b": )" + deep_object() + "}}";
         });
         sources.refresh_remote_manifest(true);
         return sources.manifest().dump();
       },
       R"({"a":{"size":1}})"},
      {"engine model list", [] { return DeepEngine().models("loras").dump(); }, "! engine reply"},
      {"engine job history", [] { return DeepEngine().history("job").dump(); }, "! engine reply"},
      {"release metadata",
       [&] {
         const auto check = std::make_shared<maintenance::ComfyUpdater>(hooks)->check();
         return check.value("latest_version", "") + " published " + check.value("published_at", "") + " notes " +
                check.value("notes", "");
       },
       "v0.46.3 published  notes "},
      {"a stored file read for display", [&] { return read_json_file(stored("a.json")) ? "read" : "nothing"; }, "nothing"},
      {"a stored file read before a change",
       [&] {
         StrictReadMessages messages;
         messages.damaged = "损坏";
         return read_json_file(stored("b.json"), true, messages) ? "read" : "nothing";
       },
       "! 损坏"},
      {"prompt-api.json shown",
       [&] {
         test::write_file(env.config_dir / "prompt-api.json", deep_object(R"("provider": "openai")"));
         return prompt::public_view(env).value("provider", "");
       },
       "deepseek"},
      {"prompt-api.json before a save",
       [&] { return prompt::save(env, {{"provider", "deepseek"}, {"key", "k"}}).dump(); },
       "! 配置文件已损坏，无法安全更新，请先检查 prompt-api.json"},
      {"lan-access.json at the gate",
       [&] {
         const auto read = lan::ConfigFile(stored("lan-access.json", R"("enabled": true, "code": "ABCDEFGH")")).read(0);
         return std::string(read.enabled ? "on" : "off") + " " + read.code;
       },
       "off "},
      {"lan-access.json before a change",
       [&] { return lan::ConfigFile(stored("lan-access.json")).read_strict().dump(); },
       "! " + std::string(lan::kDamagedMessage)},
      {"runtime-components-state.json",
       [&] {
         stored("runtime-components-state.json");
         fs::create_directories(work / "engine" / "custom_nodes");
         return maintenance::status(site, work / "engine", config).value("schema", json()).dump();
       },
       "1"},
      {"pending-update.json",
       [&] {
         test::write_file(work / "updates" / std::string(kPendingRecord), deep_object(R"("format": 1, "version": "9.9.9")"));
         return read_pending_update(work / "updates").status == PendingRead::Status::damaged ? "damaged" : "other";
       },
       "damaged"},
  };
  for (const Row& row : rows) EXPECT_EQ(deep_outcome(row.read), row.expected) << row.source;
}

// The real program with every stored file a million levels deep, an overlay and a feed of
// the same, and a provider that answers with it.
class DeepJsonRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    online_ = std::make_unique<standins::OnlineStandin>(QUORVEL_SOURCE_DIR, work_ / "online", std::vector<std::string>{});
    provider_ = std::make_unique<standins::ProviderStandin>(QUORVEL_SOURCE_DIR, work_ / "provider");
    // One bundle of both stand-ins' authorities.
    test::write_file(work_ / "ca.pem", read_file_bytes(online_->ca_file()).value_or("") +
                                           read_file_bytes(provider_->ca_file()).value_or(""));
    test::write_file(work_ / "endpoints.json",
                     json{{"prompt_presets", {{"deepseek", provider_->origin() + "/v1"}}},
                          {"endpoints", json::object()},
                          {"ca_file", (work_ / "ca.pem").string()}}
                         .dump());
    // The site's manifest trusts the stand-in's address; its page names the stand-in's feed.
    json manifest = json::parse(read_file_bytes(site_.site() / "model_sources.json").value_or("{}"));
    manifest["hosts"] = {{"allowed", {"127.0.0.1"}}, {"domestic", {"127.0.0.1"}}, {"multi_range", {"127.0.0.1"}}};
    test::write_file(site_.site() / "model_sources.json", manifest.dump());
    feed_ = online_->origin() + "/feed/latest.json";
    std::string page = read_file_bytes(site_.site() / "index.html").value_or("");
    page = std::regex_replace(page, std::regex(R"(<meta name="quorvel-update-feed" content="[^"]*">)"),
                              "<meta name=\"quorvel-update-feed\" content=\"" + feed_ + "\">");
    test::write_file(site_.site() / "index.html", page);
    test::write_file(online_->root() / "feed" / "latest.json",
                     deep_object(R"("version": "9.9.9", "file": "q", "size": 1, "sha256": ")" + std::string(64, 'b') + "\""));
    // Taken, it would change a shipped entry.
    test::write_file(online_->root() / "feed" / "model_sources.json",
                     R"({"items": {"model.onnx": {"size": 7, "sha256": ")" + std::string(64, 'a') +
                         R"(", "sources": [{"label": "x", "url": "https://127.0.0.1/x"}]}, "x.safetensors": )" +
                         deep_object() + "}}");
  }
  void start() {
    backend_ = std::make_unique<test::BackendProcess>(
        site_.site(), std::map<std::string, std::string>{{"QUORVEL_CONFIG_DIR", site_.config().string()},
                                                         {"QUORVEL_UPDATE_DIR", (work_ / "updates").string()},
                                                         {"QUORVEL_COMFY_PORT", std::to_string(test::unused_port())},
                                                         {"XDG_DATA_HOME", (work_ / "data").string()},
                                                         {"QUORVEL_TEST_ENDPOINTS", (work_ / "endpoints.json").string()}});
  }
  test::HttpReply post(const std::string& path, const json& body) {
    const std::string text = body.dump();
    return test::http(backend_->port(), "POST", path,
                      {{"Origin", "http://127.0.0.1:" + std::to_string(backend_->port())},
                       {"Content-Type", "application/json"},
                       {"Content-Length", std::to_string(text.size())}},
                      text);
  }
  test::HttpReply get(const std::string& path) { return test::http(backend_->port(), "GET", path); }
  bool alive() { return ::waitpid(backend_->pid(), nullptr, WNOHANG) == 0; }
  // Whether the online stand-in finished answering a request for `path`, waiting up to a minute.
  bool served(const std::string& path) {
    const auto on_path = [&](const json& entry) { return entry.value("path", "") == path; };
    return !online_->log_entries(1, on_path, 60s).empty();
  }

  test::TempDir work_;
  test::SiteFixture site_;
  std::unique_ptr<standins::OnlineStandin> online_;
  std::unique_ptr<standins::ProviderStandin> provider_;
  std::unique_ptr<test::BackendProcess> backend_;
  std::string feed_;
};

TEST_F(DeepJsonRoutes, EveryRouteAnswersAndTheProgramLives) {
  const std::string job = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const fs::path config = site_.config();
  for (const char* name : {"settings.json", "download-settings.json", "model-aliases.json", "prompt-api.json",
                           "prompt-agents.json", "lan-access.json", "runtime-components-state.json",
                           "comfy-process.json", "comfy-update-history.json"}) {
    test::write_file(config / name, deep_object());
  }
  test::write_file(config / "prompt-api.json", deep_object(R"("provider": "openai")"));
  test::write_file(config / "lan-access.json", deep_object(R"("enabled": true, "code": "ABCDEFGH")"));
  test::write_file(config / "prompt-jobs" / (job + ".json"),
                   deep_object(R"("status": "success", "prompt": "x", "updated_at": )" + std::to_string(std::time(nullptr))));
  test::write_file(work_ / "updates" / "pending-update.json", deep_object(R"("format": 1, "version": "9.9.9")"));
  start();

  // Reads for display answer with the defaults; the first model-center read starts the overlay.
  const json shipped = get("/api/model-center").json()["sources"];
  ASSERT_TRUE(shipped.contains("model.onnx"));
  for (const std::string path : {"/api/settings", "/api/download-settings", "/api/prompt-settings", "/api/prompt-agents",
                                 "/api/lan-access", "/api/runtime-components/status", "/api/comfy-status",
                                 "/api/comfy-update/status", "/api/update/status", "/api/model-center"}) {
    const auto reply = get(path);
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body.substr(0, 300);
  }
  EXPECT_EQ(get("/api/prompt-settings").json()["provider"], "deepseek");
  EXPECT_EQ(get("/api/lan-access").json()["enabled"], false);
  EXPECT_TRUE(get("/api/update/status").json()["pending"].is_null());
  EXPECT_EQ(get("/api/prompt-enhance/" + job).status, 404);

  // Changes refuse to overwrite a damaged file, each with its own message.
  const std::tuple<std::string, json, std::string> changes[] = {
      {"/api/settings", {{"output_dir", ""}}, "配置文件内容已损坏，无法安全更新，请先检查配置文件"},
      {"/api/prompt-settings", {{"provider", "deepseek"}, {"key", "k"}}, "配置文件已损坏，无法安全更新，请先检查 prompt-api.json"},
      {"/api/prompt-agents", {{"id", "create"}, {"description", "规则"}}, "提示词规则文件已损坏，无法安全更新"},
      {"/api/lan-access", {{"enabled", true}}, std::string(lan::kDamagedMessage)},
      {"/api/model-aliases", {{"name", "flux\\real_details.safetensors"}, {"target", nullptr}}, "模型替代配置文件已损坏，无法安全更新"},
  };
  for (const auto& [path, body, message] : changes) {
    const auto reply = post(path, body);
    EXPECT_EQ(reply.status, 400) << path << " " << reply.body.substr(0, 300);
    EXPECT_EQ(reply.json().value("error", ""), message) << path;
  }
  EXPECT_EQ(read_file_bytes(config / "prompt-api.json"), deep_object(R"("provider": "openai")"));

  // The overlay is ignored like an invalid one.
  ASSERT_TRUE(served("/feed/model_sources.json")) << "the overlay was never fetched";
  for (int i = 0; i < 3; ++i) {
    const auto reply = get("/api/model-center");
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    EXPECT_EQ(reply.json()["sources"], shipped);
  }

  // The feed reads as an invalid list.
  const auto checked = post("/api/update/check", {{"feed_url", feed_}});
  EXPECT_EQ(checked.json().value("error", ""), "更新清单格式无效") << checked.body.substr(0, 300);

  // A provider answering with the million levels: the test, the model list and a job all fail
  // as a call that did not work.
  fs::remove(config / "prompt-api.json");
  ASSERT_EQ(post("/api/prompt-settings", {{"provider", "deepseek"}, {"key", "k"}, {"model", "deep"}}).status, 200);
  auto reply = post("/api/prompt-test", {{"provider", "deepseek"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json().value("error", ""), kDeepCallFailed);
  reply = post("/api/prompt-models", {{"provider", "deepseek"}, {"key", "deep"}});
  EXPECT_EQ(reply.json().value("error", ""), kDeepModelsFailed);
  reply = post("/api/prompt-enhance", {{"prompt", "一只猫"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string id = reply.json()["prompt_id"];
  json status;
  for (int i = 0; i < 3000; ++i) {
    status = get("/api/prompt-enhance/" + id).json();
    if (status.value("status", "") != "running") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, json({{"status", "error"}, {"error", kDeepCallFailed}}));

  // Still there, still answering.
  EXPECT_TRUE(alive());
  EXPECT_EQ(get("/api/settings").status, 200);
}

}  // namespace
}  // namespace quorvel::backend
