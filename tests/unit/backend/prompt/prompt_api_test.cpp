#include "backend/prompt/prompt_api.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "backend/errors.h"
#include "backend/net/http_client.h"
#include "common/file_text.h"
#include "test_support.h"
#include "tests/standins/provider/provider_standin.h"

namespace quorvel::backend::prompt {
namespace {

using nlohmann::json;

std::string api_refusal(std::string_view provider, const json& url, const Resolver& resolve) {
  try {
    return "ok " + validate_api_url(provider, url, resolve);
  } catch (const ValidationError& e) {
    return e.what();
  }
}

net::IpAddress api_ip(const char* text) { return *net::parse_ip(text); }

TEST(PromptAddressCheck, NotationsNamesAndResolution) {
  const std::map<std::string, std::vector<std::string>> names{
      {"api.example.com", {"93.184.216.34"}},
      {"loop.example.com", {"127.0.0.1"}},
      {"proxied.example.com", {"198.18.0.5", "198.19.1.1"}},
      {"mixed.example.com", {"198.18.0.5", "10.0.0.1"}},
      {"v6private.example.com", {"fd00::1"}},
  };
  const Resolver resolve = [&](const std::string& host) -> std::vector<net::IpAddress> {
    if (host == "broken.example.com") throw std::runtime_error("resolver down");
    std::vector<net::IpAddress> out;
    if (const auto it = names.find(host); it != names.end()) {
      for (const auto& a : it->second) out.push_back(api_ip(a.c_str()));
    }
    return out;
  };
  const std::string bad = "API 地址无效";
  const std::string not_https = "API 地址必须是完整的 HTTPS 地址";
  const std::string priv = "自定义 API 地址不能使用本机或内网地址";
  struct Case {
    const char* provider;
    json url;
    std::string expected;
  };
  const Case cases[] = {
      {"custom", "  https://api.example.com/v1//  ", "ok https://api.example.com/v1"},
      {"custom", 42, bad},
      {"custom", "https://a.example.com/" + std::string(2040, 'x'), bad},
      {"custom", "http://api.example.com", not_https},
      {"custom", "https://user:pw@api.example.com", not_https},
      {"custom", "https://api.example.com/v1#part", not_https},
      {"custom", "https://api.example.com:99999/v1", not_https},
      {"custom", "https://api.example.com:abc/v1", not_https},
      {"custom", "https:///v1", not_https},
      {"custom", "https://127.0.0.1/v1", priv},
      {"custom", "https://127.1/v1", priv},
      {"custom", "https://0x7f.0.0.1/v1", priv},
      {"custom", "https://0x7f000001/v1", priv},
      {"custom", "https://2130706433/v1", priv},
      {"custom", "https://0177.0.0.1/v1", priv},
      {"custom", "https://10.1.2.3/v1", priv},
      {"custom", "https://169.254.169.254/v1", priv},
      {"custom", "https://100.64.0.1/v1", priv},
      {"custom", "https://0.0.0.0/v1", priv},
      {"custom", "https://224.0.0.1/v1", priv},
      {"custom", "https://[::1]/v1", priv},
      {"custom", "https://[::]/v1", priv},
      {"custom", "https://[::ffff:127.0.0.1]/v1", priv},
      {"custom", "https://[::ffff:10.0.0.1]/v1", priv},
      {"custom", "https://[2002:7f00:1::1]/v1", priv},
      {"custom", "https://[64:ff9b::a00:1]/v1", priv},
      {"custom", "https://[64:ff9b:1::a00:1]/v1", priv},
      {"custom", "https://[2001:0:4136:e378:8000:63bf:3fff:fdd2]/v1", priv},
      {"custom", "https://[fe80::1]/v1", priv},
      {"custom", "https://[fec0::1]/v1", priv},
      {"custom", "https://[ff02::1]/v1", priv},
      {"custom", "https://[fd00::1]/v1", priv},
      {"custom", "https://localhost/v1", priv},
      {"custom", "https://LOCALHOST./v1", priv},
      {"custom", "https://a.localhost/v1", priv},
      {"custom", "https://printer.local/v1", priv},
      {"custom", "https://svc.internal/v1", priv},
      {"custom", "https://nas.home.arpa/v1", priv},
      {"custom", "https://box.localdomain/v1", priv},
      {"custom", "https://loop.example.com/v1", priv},
      {"custom", "https://v6private.example.com/v1", priv},
      {"custom", "https://mixed.example.com/v1", priv},
      {"custom", "https://198.18.0.5/v1", priv},
      {"custom", "https://proxied.example.com/v1", "ok https://proxied.example.com/v1"},
      {"custom", "https://broken.example.com/v1", "ok https://broken.example.com/v1"},
      {"custom", "https://unknown.example.com/v1", "ok https://unknown.example.com/v1"},
      {"custom", "https://[2606:4700::1]/v1", "ok https://[2606:4700::1]/v1"},
      {"custom", "https://[::ffff:8.8.8.8]/v1", "ok https://[::ffff:8.8.8.8]/v1"},
      {"custom", "https://api.example.com/v1?api-version=2", "ok https://api.example.com/v1?api-version=2"},
      {"deepseek", "https://127.0.0.1/v1", "ok https://127.0.0.1/v1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api_refusal(c.provider, c.url, resolve), c.expected) << c.url.dump();
  }
}

TEST(PromptModelList, FilterDuplicatesAndOrder) {
  struct Case {
    const char* name;
    json reply;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"creation times sort", json::parse(R"({"data":[{"id":"a","created":1},{"id":"text-embedding-3","created":9},
        {"id":"b","created":3},{"id":"gpt-image-1","created":8},"c",{"name":"d","created":2}]})"),
       {"b", "d", "a", "c"}},
      {"all zero keeps order", json::parse(R"({"data":[{"id":"z"},{"id":"y","created":true},"x"]})"), {"z", "y", "x"}},
      {"one time keeps order", json::parse(R"({"data":[{"id":"z"},{"id":"y","created":5},"x"]})"), {"z", "y", "x"}},
      {"models key", json::parse(R"({"models":["m1",{"id":"m2"}]})"), {"m1", "m2"}},
      {"repeat keeps first place, larger time", json::parse(R"({"data":[{"id":"a","created":1},{"id":"b","created":2},
        {"id":"a","created":5}]})"), {"a", "b"}},
      {"skips empty and long", json::parse(R"({"data":["", "   ", ")" + std::string(201, 'q') + R"(", "ok"]})"), {"ok"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_model_list(c.reply), c.expected) << c.name;
  for (const json& empty : {json::parse(R"({"data":[]})"), json::parse(R"({"data":["whisper-1","tts-1"]})"), json::parse("[1]")}) {
    try {
      parse_model_list(empty);
      ADD_FAILURE() << empty.dump();
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "未获取到可用的对话模型，请从内置列表中选择或手动输入。");
    }
  }
  json many = {{"data", json::array()}};
  for (int i = 0; i < 600; ++i) many["data"].push_back("m" + std::to_string(i));
  EXPECT_EQ(parse_model_list(many).size(), 500u);
}

TEST(PromptPatterns, NonChatAndVisionRefusals) {
  const std::pair<const char*, bool> ids[] = {
      {"text-embedding-3", true}, {"gpt-image-1", true},   {"Whisper-1", true},     {"qwen-tts", true},
      {"models/veo-3", true},     {"org:sora", true},      {"dall-e-3", true},      {"davinci-002", true},
      {"gpt-4o-realtime-preview", true}, {"wan2.1-t2v", true}, {"bge-m3", true},   {"gpt-4o-mini", false},
      {"deepseek-flash", false},  {"qwen3-vl-plus", false}, {"embeddingsx", false}, {"moasr", false},
      {"tts", true},              {"kimi-k3", false},
  };
  for (const auto& [id, expected] : ids) EXPECT_EQ(is_non_chat_model(id), expected) << id;

  const std::string twelve = "一二三四五六七八九十甲乙";
  const std::pair<std::string, bool> bodies[] = {
      {R"({"error":"Invalid content type image_url"})", true},
      {"This model does not  support\timage input", true},
      {"model does not support this kind of image", true},
      {"not support " + std::string(39, 'x') + "image", true},
      {"not support " + std::string(40, 'x') + "image", false},
      {"not support\nimage", false},
      {"unknown variant `image_url`", true},
      {"MULTIMODAL disabled", true},
      {"该模型不支持" + twelve + "图", true},
      {"该模型不支持" + twelve + "丙图", false},
      {"无法识别图片", true},
      {"quota exceeded", false},
      {std::string("bad \xff\xfe bytes then vision"), true},
  };
  for (const auto& [body, expected] : bodies) EXPECT_EQ(says_vision_unsupported(body), expected) << body;
}

TEST(PromptMessages, StatusToMessage) {
  const std::string vision =
      "当前模型 m1 不支持图片输入，请在设置的 AI 助手中更换支持视觉的模型（如 deepseek-flash、gpt-6-luna、qwen-vl-max、"
      "glm-5.3-flash、kimi-k3.1-pro 等）。";
  struct Case {
    long status;
    bool images;
    const char* body;
    std::string expected;
  };
  const Case cases[] = {
      {401, false, "", "API Key 无效或已过期，请检查后重试。"},
      {403, true, "", "服务拒绝访问，请检查 API Key 的权限和账户状态。"},
      {402, false, "", "账户余额不足，请充值后重试。"},
      {429, false, "", "请求过于频繁或账户额度不足，请稍后重试并检查账户。"},
      {400, true, "image input is not allowed", vision},
      {422, true, "does not support image", vision},
      {400, false, "image input", "服务请求失败（HTTP 400），请检查 Key、模型名称和账户状态。"},
      {404, true, "no such model", "服务请求失败（HTTP 404），请检查 Key、模型名称和账户状态，以及所选模型是否支持图片输入。"},
      {500, true, "vision", "服务请求失败（HTTP 500），请检查 Key、模型名称和账户状态。"},
  };
  for (const Case& c : cases) EXPECT_EQ(call_status_message(c.status, c.images, "m1", c.body), c.expected) << c.status;
  EXPECT_EQ(models_status_message(401), "API Key 无效或已过期，请检查后再更新模型。");
  EXPECT_EQ(models_status_message(404), "该服务商暂不支持自动获取模型列表，请从推荐模型中选择或手动输入。");
  EXPECT_EQ(models_status_message(500), "获取模型列表失败（HTTP 500），请检查 API 地址与 Key。");
}

// A configuration folder with its own secrets source.
struct PromptFolder {
  test::TempDir dir;
  PromptEnv env;
  PromptFolder() {
    std::ofstream(dir / "machine-id") << "00112233445566778899aabbccddeeff\n";
    env.config_dir = dir / "config";
    std::filesystem::create_directories(env.config_dir);
    env.secrets = platform::SecretsSource{dir / "data" / "secret.key", dir / "machine-id", ::getuid()};
    env.resolve = [](const std::string&) { return std::vector<net::IpAddress>{api_ip("93.184.216.34")}; };
  }
  std::filesystem::path file() const { return env.config_dir / "prompt-api.json"; }
  std::string text() const { return read_file_bytes(file()).value_or(""); }
};

std::string save_refusal(const PromptEnv& env, const json& data) {
  try {
    save(env, data);
    return "";
  } catch (const ValidationError& e) {
    return e.what();
  }
}

TEST(PromptSettings, SaveKeepsKeysPerProviderAndNeverShowsThem) {
  PromptFolder f;
  const std::string marker = "sk-marker-20c4aa";
  const json view = save(f.env, {{"provider", "openai"}, {"key", "  " + marker + " "}, {"url", "https://10.0.0.1/v1"}});
  EXPECT_EQ(view["provider"], "openai");
  EXPECT_EQ(view["url"], presets()["openai"]["url"]);  // a preset ignores the request's address
  EXPECT_EQ(view["model"], "gpt-6-luna");
  EXPECT_EQ(view["has_key"], true);
  EXPECT_EQ(view["saved_providers"], json::array({"openai"}));
  EXPECT_EQ(view.dump().find(marker), std::string::npos);
  EXPECT_EQ(view.dump().find("\"key\""), std::string::npos);
  EXPECT_EQ(f.text().find(marker), std::string::npos);  // only the protected blob is stored
  struct stat st {};
  ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without a key the saved one stays; a provider without one needs a key.
  const std::string blob = json::parse(f.text())["keys"]["openai"];
  save(f.env, {{"provider", "openai"}, {"model", " gpt-4o-mini "}, {"protocol", "responses"}});
  EXPECT_EQ(json::parse(f.text())["keys"]["openai"], blob);
  EXPECT_EQ(public_view(f.env)["model"], "gpt-4o-mini");
  EXPECT_EQ(save_refusal(f.env, {{"provider", "qwen"}}), "请填写 API Key");
  EXPECT_EQ(save_refusal(f.env, {{"provider", "qwen"}, {"key", "a\x01" "b"}}), "API Key 无效");
  EXPECT_EQ(save_refusal(f.env, {{"provider", "qwen"}, {"key", std::string(4097, 'k')}}), "API Key 无效");
  EXPECT_EQ(save_refusal(f.env, {{"provider", "nope"}, {"key", "k"}}), "请选择在线 AI 厂商");
  EXPECT_EQ(save_refusal(f.env, {{"provider", "local"}, {"key", "k"}}), "请选择在线 AI 厂商");
  EXPECT_EQ(save_refusal(f.env, {{"provider", "qwen"}, {"key", "k"}, {"protocol", "soap"}}), "兼容方式无效");
  EXPECT_EQ(save_refusal(f.env, {{"provider", "qwen"}, {"key", "k"}, {"model", std::string(201, 'm')}}), "请输入模型名称");
  EXPECT_EQ(save_refusal(f.env, {{"provider", "custom"}, {"key", "k"}}), "API 地址无效");
  EXPECT_EQ(save_refusal(f.env, json::array()), "配置无效");
  EXPECT_TRUE(configured(f.env));

  // A protected key opens only with the same key file.
  PromptEnv other = f.env;
  other.secrets->key_file = f.dir / "other" / "secret.key";
  try {
    call(other, *stored_settings(other), "x", {}, std::chrono::seconds(1), "");
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "无法安全读取或保存 API Key，请检查当前系统用户");
  }
}

TEST(PromptSettings, LegacyFileAndDamagedFile) {
  PromptFolder f;
  const std::string blob = platform::protect_secret(*f.env.secrets, "legacy-key");
  std::ofstream(f.file()) << json{{"provider", "moonshot"}, {"key", blob}, {"model", "kimi-k3"}}.dump();
  json view = public_view(f.env);
  EXPECT_EQ(view["saved_providers"], json::array({"moonshot"}));
  EXPECT_EQ(view["has_key"], true);
  EXPECT_EQ(view["saved_configs"]["moonshot"]["model"], "kimi-k3");
  // Saving without a key keeps the legacy one.
  save(f.env, {{"provider", "moonshot"}});
  EXPECT_EQ(json::parse(f.text())["keys"]["moonshot"], blob);

  std::ofstream(f.file(), std::ios::trunc) << "{damaged";
  EXPECT_EQ(save_refusal(f.env, {{"provider", "moonshot"}, {"key", "k"}}),
            "配置文件已损坏，无法安全更新，请先检查 prompt-api.json");
  EXPECT_EQ(f.text(), "{damaged");
  view = public_view(f.env);  // display falls back to defaults
  EXPECT_EQ(view["provider"], "deepseek");
  EXPECT_EQ(view["has_key"], false);
  EXPECT_FALSE(configured(f.env));
}

// The provider stand-in reached as a preset (its literal address) and through other names
// moved to it by the connection seam.
class PromptCalls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new test::TempDir();
    server_ = new standins::ProviderStandin(QUORVEL_SOURCE_DIR, work_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete work_;
  }
  void SetUp() override {
    folder_.env.extra_ca_file = server_->ca_file().string();
    folder_.env.resolve = [](const std::string& host) -> std::vector<net::IpAddress> {
      if (host == "mirror.test" || host == "provider.test") return {api_ip("93.184.216.34")};
      return {};
    };
    const int port = server_->port();
    folder_.env.on_connect = [port](const net::IpAddress& address, int) -> std::optional<int> {
      if (address == api_ip("93.184.216.34")) return port;
      return std::nullopt;
    };
    log(true);
  }
  ProviderSettings settings(const std::string& model, const std::string& protocol = "chat") {
    ProviderSettings s;
    s.provider = "deepseek";
    s.url = "https://provider.test/v1";
    s.model = model;
    s.protocol = protocol;
    s.key = platform::protect_secret(*folder_.env.secrets, "sk-test-key");
    return s;
  }
  std::string outcome(const ProviderSettings& s, const std::vector<std::string>& images = {}) {
    try {
      return call(folder_.env, s, "SYS\n用户要求：一只猫", images, std::chrono::seconds(20), "SYS");
    } catch (const ValidationError& e) {
      return std::string("! ") + e.what();
    }
  }
  json log(bool clear = false) {
    net::Request request;
    request.url = server_->origin() + std::string("/__log") + (clear ? "?clear=1" : "");
    request.rule.addresses = net::AddressRule::any;
    request.extra_ca_file = server_->ca_file().string();
    return json::parse(net::fetch(request).body);
  }
  static test::TempDir* work_;
  static standins::ProviderStandin* server_;
  PromptFolder folder_;
};
test::TempDir* PromptCalls::work_ = nullptr;
standins::ProviderStandin* PromptCalls::server_ = nullptr;

TEST_F(PromptCalls, BothProtocolsSendTheSystemTextOnceAndPartsInOrder) {
  EXPECT_EQ(outcome(settings("m")), "优化结果：用户要求：一只猫");
  json entry = log()["entries"].back();
  EXPECT_EQ(entry["path"], "/v1/chat/completions");
  EXPECT_EQ(entry["headers"]["Authorization"], "Bearer sk-test-key");
  EXPECT_EQ(entry["headers"]["User-Agent"], "Quorvel-Workbench/1.0");
  EXPECT_EQ(entry["body"]["messages"][0], json({{"role", "system"}, {"content", "SYS"}}));
  EXPECT_EQ(entry["body"]["messages"][1]["content"], "用户要求：一只猫");
  EXPECT_FALSE(entry["body"].contains("stream"));

  EXPECT_EQ(outcome(settings("m", "responses"), {"JPEG1", "JPEG2"}), "优化结果：用户要求：一只猫");
  entry = log()["entries"].back();
  EXPECT_EQ(entry["path"], "/v1/responses");
  EXPECT_EQ(entry["body"]["instructions"], "SYS");
  const json parts = entry["body"]["input"][0]["content"];
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0], json({{"type", "input_text"}, {"text", "用户要求：一只猫"}}));
  EXPECT_EQ(parts[1]["text"], "第1张参考图片：");
  EXPECT_EQ(parts[2], json({{"type", "input_image"}, {"image_url", "data:image/jpeg;base64,SlBFRzE="}}));
  EXPECT_EQ(parts[3]["text"], "第2张参考图片：");

  EXPECT_EQ(outcome(settings("m"), {"JPEG1"}), "优化结果：用户要求：一只猫");
  const json chat_parts = log()["entries"].back()["body"]["messages"][1]["content"];
  EXPECT_EQ(chat_parts[0], json({{"type", "text"}, {"text", "用户要求：一只猫"}}));
  EXPECT_EQ(chat_parts[2]["image_url"]["url"], "data:image/jpeg;base64,SlBFRzE=");
  EXPECT_EQ(outcome(settings("list")), "优化结果：用户要求：一只猫");
}

TEST_F(PromptCalls, FaultsAndTheirMessages) {
  const std::string connect = "! 无法连接所选服务，请检查网络和 API 地址。";
  const std::pair<std::string, std::string> cases[] = {
      {"status-401", "! API Key 无效或已过期，请检查后重试。"},
      {"status-402", "! 账户余额不足，请充值后重试。"},
      {"status-403", "! 服务拒绝访问，请检查 API Key 的权限和账户状态。"},
      {"status-429", "! 请求过于频繁或账户额度不足，请稍后重试并检查账户。"},
      {"status-500", "! 服务请求失败（HTTP 500），请检查 Key、模型名称和账户状态。"},
      {"malformed", connect},
      {"blank", "! 服务没有返回有效提示词，请检查模型设置。"},
      {"huge", connect},
      {"redirect-same", "优化结果：用户要求：一只猫"},
      {"redirect-http", "! API 地址必须是完整的 HTTPS 地址"},
      {"redirect-hops", connect},
  };
  for (const auto& [model, expected] : cases) EXPECT_EQ(outcome(settings(model)), expected) << model;
  EXPECT_EQ(outcome(settings("refuse-image"), {"J"}),
            "! 当前模型 refuse-image 不支持图片输入，请在设置的 AI 助手中更换支持视觉的模型（如 deepseek-flash、gpt-6-luna、"
            "qwen-vl-max、glm-5.3-flash、kimi-k3.1-pro 等）。");
  // One deadline for the whole call.
  const auto start = std::chrono::steady_clock::now();
  try {
    call(folder_.env, settings("slow-5000"), "x", {}, std::chrono::milliseconds(700), "");
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string("! ") + e.what(), connect);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(PromptCalls, RedirectsAreCheckedAndDropCredentialsOnAnotherHost) {
  EXPECT_EQ(outcome(settings("redirect-private")), "! 自定义 API 地址不能使用本机或内网地址");
  EXPECT_EQ(log()["private_connects"], 0);
  log(true);

  EXPECT_EQ(outcome(settings("redirect-other")), "优化结果：用户要求：一只猫");
  const json entries = log()["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["headers"]["Authorization"], "Bearer sk-test-key");
  EXPECT_EQ(entries[1]["headers"]["Host"], "mirror.test");
  EXPECT_FALSE(entries[1]["headers"].contains("Authorization"));
}

TEST_F(PromptCalls, ModelListAndConnectionTestThroughACustomProvider) {
  // A custom provider's name is checked, then the socket goes to the checked address.
  save(folder_.env, {{"provider", "custom"}, {"url", "https://mirror.test/v1"}, {"key", "sk-one"}, {"model", "m"}});
  const json models = fetch_models(folder_.env, {{"provider", "custom"}});
  EXPECT_EQ(models["models"], json::array({"newer-chat", "older-chat", "plain-id"}));
  EXPECT_EQ(public_view(folder_.env)["fetched_models"]["custom"]["models"], models["models"]);
  EXPECT_NO_THROW(test_connection(folder_.env, {{"provider", "custom"}}));
  EXPECT_EQ(log()["entries"].back()["body"]["messages"][1]["content"], "请回复：连接成功");
  try {
    fetch_models(folder_.env, {{"provider", "custom"}, {"key", "status-401"}});
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "API Key 无效或已过期，请检查后再更新模型。");
  }
  try {
    test_connection(folder_.env, {{"provider", "local"}});
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "请选择在线 AI 厂商后再测试连接。");
  }
}

}  // namespace
}  // namespace quorvel::backend::prompt
