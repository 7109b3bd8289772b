#include "backend/prompt/prompt_routes.h"

#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>
#include <vips/vips8>

#include "backend/backend_harness.h"
#include "backend/errors.h"
#include "backend/imaging/image_fixtures.h"
#include "backend/imaging/image_inspect.h"
#include "backend/net/http_client.h"
#include "backend/prompt/prompt_rules.h"
#include "common/file_text.h"
#include "test_support.h"
#include "tests/standins/provider/provider_standin.h"

namespace quorvel::backend::prompt {
namespace {

using nlohmann::json;
using testing::encode;
using namespace std::chrono_literals;

constexpr const char* kMarkerKey = "sk-marker-9d41e7b2";

std::string enhance_jpeg(int width, int height, int orientation) {
  ensure_image_library();
  vips::VImage image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + std::vector<double>{90, 120, 200};
  image = image.cast(VIPS_FORMAT_UCHAR).copy();
  image.set(VIPS_META_ORIENTATION, orientation);
  void* out = nullptr;
  size_t size = 0;
  vips_jpegsave_buffer(image.get_image(), &out, &size, "Q", 80, nullptr);
  std::string bytes(static_cast<const char*>(out), size);
  g_free(out);
  return bytes;
}

std::string enhance_base64(const std::string& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += digits[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = (unsigned char)bytes[i] << 16;
    out += std::string{digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += std::string{digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
  }
  return out;
}

std::string decode64(const std::string& text) {
  std::string out;
  int bits = 0;
  unsigned value = 0;
  for (char c : text) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(digits, c);
    if (!at || c == '\0') break;
    value = value << 6 | unsigned(at - digits);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((value >> bits) & 0xff);
    }
  }
  return out;
}

TEST(PromptImages, ShrunkUprightSrgbJpegs) {
  ensure_image_library();
  const auto flat = [](int w, int h, std::vector<double> colour) {
    return (vips::VImage::black(w, h, vips::VImage::option()->set("bands", static_cast<int>(colour.size()))) + colour)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  };
  const std::string p3 = backend::testing::display_p3_profile();
  struct Case {
    const char* name;
    std::string bytes;
    const char* extension;
    int width, height;
    std::vector<double> centre;  // expected RGB, each within 6
  };
  const Case cases[] = {
      {"small stays small", encode(flat(40, 30, {10, 200, 30}), ".png"), "png", 40, 30, {10, 200, 30}},
      {"wide JPEG fits the box", encode(flat(3000, 1500, {10, 200, 30}), ".jpg[Q=95]"), "jpg", 1024, 512, {10, 200, 30}},
      {"tall WEBP fits the box", encode(flat(600, 2400, {10, 200, 30}), ".webp[Q=95]"), "webp", 256, 1024, {10, 200, 30}},
      {"alpha laid on white", encode(flat(20, 20, {0, 0, 0, 0}), ".png"), "png", 20, 20, {255, 255, 255}},
      {"16-bit PNG", encode((flat(30, 20, {10, 200, 30}).cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT)
                                      .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16)), ".png"),
       "png", 30, 20, {10, 200, 30}},
      {"interlaced PNG", encode(flat(2048, 100, {10, 200, 30}), ".png[interlace]"), "png", 1024, 50, {10, 200, 30}},
      {"grey becomes RGB", encode(flat(20, 20, {128}).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)), ".png"), "png", 20, 20, {128, 128, 128}},
  };
  for (const Case& c : cases) {
    const std::string jpeg = provider_jpeg(c.bytes, c.extension);
    const vips::VImage back = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
    EXPECT_EQ(back.get_string("vips-loader"), std::string("jpegload_buffer")) << c.name;
    EXPECT_EQ(back.width(), c.width) << c.name;
    EXPECT_EQ(back.height(), c.height) << c.name;
    ASSERT_EQ(back.bands(), 3) << c.name;
    const auto pixel = back.getpoint(c.width / 2, c.height / 2);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(pixel[i], c.centre[i], 6) << c.name << " band " << i;
  }
  // Wide-gamut colours are converted after the shrink, in both roads.
  for (const char* suffix : {".jpg[Q=95]", ".png"}) {
    const std::string jpeg = provider_jpeg(encode(flat(2048, 64, {200, 40, 40}), suffix, 0, p3), suffix[1] == 'j' ? "jpg" : "png");
    const vips::VImage back = vips::VImage::new_from_buffer(jpeg.data(), jpeg.size(), "");
    EXPECT_EQ(back.width(), 1024) << suffix;
    const auto pixel = back.getpoint(512, 16);
    EXPECT_GT(pixel[0], 210) << suffix;  // a P3 red is redder than the same numbers in sRGB
    EXPECT_LT(pixel[1], 35) << suffix;
  }
  EXPECT_THROW(provider_jpeg(encode(flat(64, 64, {1, 2, 3}), ".png").substr(0, 60), "png"), ValidationError);
}

// A file cut short is damage, whichever road its format takes: libjpeg would otherwise fill
// the missing rows with grey and send the provider a picture that was never there.
TEST(PromptImages, AFileCutShortIsDamaged) {
  ensure_image_library();
  const vips::VImage photo = (vips::VImage::xyz(1600, 1200)[0] % 251).bandjoin(vips::VImage::xyz(1600, 1200)[1] % 241)
                                 .bandjoin(vips::VImage::xyz(1600, 1200)[0] % 239)
                                 .cast(VIPS_FORMAT_UCHAR)
                                 .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  struct Case {
    const char* name;
    std::string bytes;
    const char* extension;
  };
  const std::string jpeg = encode(photo, ".jpg[Q=90]");
  const std::string small_jpeg = encode(photo.resize(0.25), ".jpg[Q=90]");
  const std::string progressive = encode(photo, ".jpg[Q=90,interlace]");
  const std::string grey = encode(photo.extract_band(0).copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W)), ".jpg");
  const Case cases[] = {
      {"JPEG cut to a third", jpeg.substr(0, jpeg.size() / 3), "jpg"},
      {"JPEG without its last bytes", jpeg.substr(0, jpeg.size() - 200), "jpg"},
      {"small JPEG cut to a third", small_jpeg.substr(0, small_jpeg.size() / 3), "jpg"},
      {"progressive JPEG cut in half", progressive.substr(0, progressive.size() / 2), "jpg"},
      {"grey JPEG cut in half", grey.substr(0, grey.size() / 2), "jpg"},
      // Cut, then an end-of-image marker (or another marker) put after the cut: the markers reach
      // the end, but the scans lack the rest of the picture.
      {"JPEG cut to a third with an end marker", jpeg.substr(0, jpeg.size() / 3) + "\xff\xd9", "jpg"},
      {"JPEG cut to a third with a comment and an end marker",
       jpeg.substr(0, jpeg.size() / 3) + std::string("\xff\xfe\x00\x04ok\xff\xd9", 8), "jpg"},
      {"small JPEG cut to a third with an end marker", small_jpeg.substr(0, small_jpeg.size() / 3) + "\xff\xd9", "jpg"},
      {"progressive JPEG cut in half with an end marker", progressive.substr(0, progressive.size() / 2) + "\xff\xd9", "jpg"},
      {"grey JPEG cut in half with an end marker", grey.substr(0, grey.size() / 2) + "\xff\xd9", "jpg"},
      {"PNG cut to a third", encode(photo, ".png").substr(0, encode(photo, ".png").size() / 3), "png"},
      {"WEBP cut to a third", encode(photo, ".webp").substr(0, encode(photo, ".webp").size() / 3), "webp"},
  };
  for (const Case& c : cases) {
    try {
      provider_jpeg(c.bytes, c.extension);
      ADD_FAILURE() << c.name << " was sent";
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "参考图片已损坏或格式不支持") << c.name;
    }
  }
  auto damaged = testing::damaged_jpegs(photo);
  for (int round = 0; round < testing::kCutRounds; ++round) {
    for (const auto& cut : testing::cut_pngs(photo)) damaged.push_back(cut);
  }
  for (const auto& [name, bytes] : damaged) {
    try {
      provider_jpeg(bytes, bytes.starts_with("\x89PNG") ? "png" : "jpg");
      ADD_FAILURE() << name << " was sent";
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "参考图片已损坏或格式不支持") << name;
    }
  }
  // The whole files pass.
  for (const auto& [bytes, extension] : {std::pair{jpeg, "jpg"}, {small_jpeg, "jpg"}, {progressive, "jpg"}, {grey, "jpg"}}) {
    EXPECT_NO_THROW(provider_jpeg(bytes, extension));
  }
}

class PromptRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<standins::ProviderStandin>(QUORVEL_SOURCE_DIR, work_.path() / "provider");
    const json endpoints{{"prompt_presets", {{"deepseek", server_->origin() + "/v1"}, {"openai", server_->origin() + "/v1"}}},
                         {"endpoints", {{"https://mirror.test", server_->origin()}}},
                         {"ca_file", server_->ca_file().string()}};
    std::ofstream(work_ / "endpoints.json") << endpoints.dump();
    start();
  }
  void start() {
    backend_.reset();
    backend_ = std::make_unique<test::BackendProcess>(
        site_.site(), std::map<std::string, std::string>{{"QUORVEL_CONFIG_DIR", site_.config().string()},
                                                         {"XDG_DATA_HOME", (work_.path() / "data").string()},
                                                         {"QUORVEL_TEST_ENDPOINTS", (work_.path() / "endpoints.json").string()}});
  }
  test::HttpReply post(const std::string& path, const json& body) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(backend_->port());
    const std::string text = body.dump();
    return test::http(backend_->port(), "POST", path,
                      {{"Origin", origin}, {"Content-Type", "application/json"}, {"Content-Length", std::to_string(text.size())}},
                      text);
  }
  test::HttpReply get(const std::string& path) { return test::http(backend_->port(), "GET", path); }
  // Polls the job until it is no longer running.
  json finished(const std::string& id) {
    for (int i = 0; i < 3000; ++i) {
      const json status = get("/api/prompt-enhance/" + id).json();
      if (status.value("status", "") != "running") return status;
      std::this_thread::sleep_for(20ms);
    }
    return json{{"status", "timeout"}};
  }
  json provider_log(bool clear = false) {
    net::Request request;
    request.url = server_->origin() + (clear ? "/__log?clear=1" : "/__log");
    request.rule.addresses = net::AddressRule::any;
    request.extra_ca_file = server_->ca_file().string();
    return json::parse(net::fetch(request).body);
  }
  void release_held() {
    net::Request request;
    request.url = server_->origin() + "/__release";
    request.rule.addresses = net::AddressRule::any;
    request.extra_ca_file = server_->ca_file().string();
    net::fetch(request);
  }
  void use_model(const std::string& model) {
    const auto reply = post("/api/prompt-settings", {{"provider", "deepseek"}, {"model", model}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  test::TempDir work_;
  test::SiteFixture site_;
  std::unique_ptr<standins::ProviderStandin> server_;
  std::unique_ptr<test::BackendProcess> backend_;
};

TEST_F(PromptRoutes, ChecksInOrderThenJobsAgainstTheProvider) {
  // Nothing configured yet: the display has defaults, optimisation asks for the setup.
  const auto shown = get("/api/prompt-settings");
  ASSERT_EQ(shown.status, 200) << shown.body;
  json view = shown.json();
  EXPECT_EQ(view["provider"], "deepseek");
  EXPECT_EQ(view["has_key"], false);
  EXPECT_EQ(view["presets"]["deepseek"]["url"], server_->origin() + "/v1");
  auto reply = post("/api/prompt-enhance", {{"prompt", "一只猫"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json()["error"], "请先在设置的 AI 助手中配置在线 AI 服务。");

  const std::string image = "data:image/jpeg;base64," + enhance_base64(enhance_jpeg(8, 6, 1));
  const json general{{"image", image}, {"role", "general"}};
  const json person{{"image", image}, {"role", "outfit_person"}};
  const json clothing{{"image", image}, {"role", "outfit_clothing"}};
  const std::string whole = enhance_jpeg(900, 600, 1);
  const std::string cut = "data:image/jpeg;base64," + enhance_base64(whole.substr(0, whole.size() / 3));
  const std::string photo = encode(backend::testing::noise(900, 600), ".jpg");
  const std::string ended = "data:image/jpeg;base64," + enhance_base64(photo.substr(0, photo.size() / 3) + "\xff\xd9");
  std::string long_text;
  for (int i = 0; i < 1001; ++i) long_text += "字";
  const std::pair<json, std::string> refusals[] = {
      {{{"prompt", "x"}, {"job_id", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}}, "优化任务编号无效"},
      {{{"prompt", long_text}}, "请输入 1000 字以内的提示词"},
      {{{"prompt", 5}}, "请输入 1000 字以内的提示词"},
      {{{"prompt", "更亮"}, {"mode", "reverse"}, {"images", {general}}}, "图片反推不支持补充要求"},
      {{{"prompt", "  "}, {"mode", "create"}}, "请输入需要优化的提示词；在线识图优化可在上传图片后留空"},
      {{{"prompt", "x"}, {"mode", "photography"}}, "优化类型无效"},
      {{{"prompt", "x"}, {"images", {general}}}, "参考图片无效"},
      {{{"prompt", "x"}, {"mode", "edit"}}, "请先上传图片"},
      {{{"mode", "reverse"}, {"images", {general, general}}}, "图片反推需要一张参考图片"},
      {{{"mode", "outfit"}, {"images", {clothing, person}}}, "请先上传两张参考图片"},
      {{{"mode", "edit"}, {"images", {{{"image", image}, {"role", "hat"}}}}}, "参考图片无效"},
      {{{"mode", "edit"}, {"images", {{{"image", "data:text/plain;base64,AAAA"}}}}}, "参考图片格式无效"},
      {{{"mode", "edit"}, {"images", {{{"image", "data:image/png;base64,AA=A"}}}}}, "参考图片数据无效"},
      {{{"mode", "edit"}, {"images", {{{"image", "data:image/png;base64,AAAA"}}}}}, "参考图片格式或尺寸无效"},
      {{{"mode", "edit"}, {"images", {{{"image", cut}}}}}, "参考图片已损坏或格式不支持"},
      {{{"mode", "edit"}, {"images", {{{"image", ended}}}}}, "参考图片已损坏或格式不支持"},
      {{{"prompt", "x"}, {"mode", "img2img"}, {"images", {general}}, {"photography_style", true}}, "摄影风格选项无效"},
      {{{"prompt", "x"}, {"photography_style", "yes"}}, "摄影风格选项无效"},
  };
  for (const auto& [body, message] : refusals) {
    reply = post("/api/prompt-enhance", body);
    EXPECT_EQ(reply.status, 400) << body.dump().substr(0, 200);
    EXPECT_EQ(reply.json().value("error", ""), message) << body.dump().substr(0, 200);
  }

  // Saving the provider: the key stays in the backend, protected.
  reply = post("/api/prompt-settings", {{"provider", "deepseek"}, {"key", kMarkerKey}, {"model", "m"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body.find(kMarkerKey), std::string::npos);
  EXPECT_EQ(reply.json()["has_key"], true);
  EXPECT_TRUE(std::filesystem::exists(work_.path() / "data" / "Quorvel" / "secret.key"));
  reply = post("/api/prompt-settings", {{"provider", "custom"}, {"key", "k"}, {"url", "https://127.0.0.1/v1"}});
  EXPECT_EQ(reply.json()["error"], "自定义 API 地址不能使用本机或内网地址");

  // A text job: the agent text travels once, as the system message.
  const std::string job = "0f8fad5b-d9cb-469f-a165-70867728950e";
  reply = post("/api/prompt-enhance", {{"prompt", "一只猫"}, {"mode", "create"}, {"job_id", job}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["prompt_id"], job);
  EXPECT_EQ(finished(job), json({{"status", "success"}, {"prompt", "优化结果：用户要求：一只猫"}}));
  json entry = provider_log()["entries"].back();
  EXPECT_EQ(entry["headers"]["Authorization"], std::string("Bearer ") + kMarkerKey);
  EXPECT_EQ(entry["body"]["messages"][0]["content"],
            std::string(kCommonPreamble) + "\n" + std::string(default_agent_text("create")));
  EXPECT_EQ(entry["body"]["messages"][1]["content"], "用户要求：一只猫");
  reply = post("/api/prompt-enhance", {{"prompt", "一只猫"}, {"job_id", job}});
  EXPECT_EQ(reply.json()["error"], "提示词优化任务已存在");
  EXPECT_EQ(get("/api/prompt-enhance/00000000-0000-4000-8000-000000000000").status, 404);
  EXPECT_EQ(get("/api/prompt-enhance/00000000-0000-4000-8000-000000000000").json()["error"], "未找到优化任务");

  // An upright-turned photo arrives as a 768 × 1024 JPEG.
  const std::string big = "data:image/jpeg;base64," + enhance_base64(enhance_jpeg(4000, 3000, 6));
  reply = post("/api/prompt-enhance", {{"prompt", ""}, {"mode", "img2img"}, {"images", {{{"image", big}, {"role", "scene"}}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(finished(reply.json()["prompt_id"])["status"], "success");
  entry = provider_log()["entries"].back();
  const json parts = entry["body"]["messages"][1]["content"];
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_NE(parts[0]["text"].get<std::string>().find("参考图片：第1张：场景风格参考"), std::string::npos);
  EXPECT_EQ(parts[1]["text"], "第1张参考图片：");
  const std::string url = parts[2]["image_url"]["url"];
  ASSERT_TRUE(url.starts_with("data:image/jpeg;base64,"));
  const std::string sent = decode64(url.substr(23));
  const vips::VImage back = vips::VImage::new_from_buffer(sent.data(), sent.size(), "");
  EXPECT_EQ(back.width(), 768);
  EXPECT_EQ(back.height(), 1024);
  EXPECT_EQ(back.bands(), 3);

  // A provider refusal becomes the job's error.
  use_model("status-402");
  reply = post("/api/prompt-enhance", {{"prompt", "x"}});
  EXPECT_EQ(finished(reply.json()["prompt_id"]), json({{"status", "error"}, {"error", "账户余额不足，请充值后重试。"}}));

  // Two at once; a third is refused, not queued.
  use_model("hold");
  const std::string first = post("/api/prompt-enhance", {{"prompt", "一"}}).json()["prompt_id"];
  const std::string second = post("/api/prompt-enhance", {{"prompt", "二"}}).json()["prompt_id"];
  reply = post("/api/prompt-enhance", {{"prompt", "三"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json()["error"], "当前有两项提示词优化正在进行，请稍后再试。");
  EXPECT_EQ(get("/api/prompt-enhance/" + first).json()["status"], "running");
  release_held();
  EXPECT_EQ(finished(first)["status"], "success");
  EXPECT_EQ(finished(second)["status"], "success");

  // Redirects: another name loses the credentials, a private address is never connected.
  use_model("redirect-other");
  provider_log(true);
  reply = post("/api/prompt-enhance", {{"prompt", "x"}});
  EXPECT_EQ(finished(reply.json()["prompt_id"])["status"], "success");
  json entries = provider_log()["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["headers"]["Authorization"], std::string("Bearer ") + kMarkerKey);
  EXPECT_EQ(entries[1]["query"], "redirected=1");  // mirror.test, mapped to this stand-in
  EXPECT_FALSE(entries[1]["headers"].contains("Authorization"));
  use_model("redirect-private");
  reply = post("/api/prompt-enhance", {{"prompt", "x"}});
  EXPECT_EQ(finished(reply.json()["prompt_id"]),
            json({{"status", "error"}, {"error", "自定义 API 地址不能使用本机或内网地址"}}));
  EXPECT_EQ(provider_log()["private_connects"], 0);

  // Models, connection test and agents.
  reply = post("/api/prompt-models", {{"provider", "deepseek"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["models"], json::array({"newer-chat", "older-chat", "plain-id"}));
  use_model("m");
  reply = post("/api/prompt-test", {{"provider", "deepseek"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), json({{"ok", true}}));
  EXPECT_EQ(get("/api/prompt-agents").json()["agents"].size(), 12u);
  reply = post("/api/prompt-agents", {{"id", "nope"}, {"description", "x"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json()["error"], "Agent 类型无效");
  reply = post("/api/prompt-agents", {{"id", "create"}, {"description", "自定义规则"}});
  EXPECT_EQ(reply.json()["agents"][0]["description"], "自定义规则");

  // The key appears nowhere in the backend's files or log.
  for (const auto& file : std::filesystem::recursive_directory_iterator(site_.config())) {
    if (file.is_regular_file()) {
      EXPECT_EQ(read_file_bytes(file.path()).value_or("").find(kMarkerKey), std::string::npos) << file.path();
    }
  }
  EXPECT_EQ(backend_->log().find(kMarkerKey), std::string::npos);
}

// Two optimisations at a time, counted from the moment a request is taken up: a third is
// refused before its body is read (the refused body is read and dropped, so the connection goes
// on), and one that waits for "100 Continue" is refused without sending it.
TEST_F(PromptRoutes, PlacesAreTakenBeforeTheImagesAreRead) {
  ASSERT_EQ(post("/api/prompt-settings", {{"provider", "deepseek"}, {"key", "k"}, {"model", "m"}}).status, 200);
  const int port = backend_->port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string image = "data:image/jpeg;base64," + enhance_base64(enhance_jpeg(1200, 900, 1));
  const std::string body = json{{"mode", "img2img"}, {"images", {{{"image", image}, {"role", "general"}}}}}.dump();
  const auto head = [&](std::size_t length, bool expect) {
    return "POST /api/prompt-enhance HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin +
           "\r\nContent-Type: application/json\r\n" + (expect ? "Expect: 100-continue\r\n" : "") +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Two requests are taken up: each is asked for its body.
  test::HttpClient first(port), second(port);
  first.send_raw(head(body.size(), true));
  EXPECT_EQ(first.read_reply(true).status, 100);
  second.send_raw(head(body.size(), true));
  EXPECT_EQ(second.read_reply(true).status, 100);

  // A third, on a connection that stays open, is refused; its body is not kept.
  test::HttpClient third(port);
  auto reply = third.request("POST", "/api/prompt-enhance",
                             {{"Origin", origin}, {"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}},
                             body);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json().value("error", ""), "当前有两项提示词优化正在进行，请稍后再试。");
  EXPECT_EQ(third.request("GET", "/api/prompt-settings").status, 200);
  // One waiting for "100 Continue" is refused at once.
  test::HttpClient fourth(port);
  fourth.send_raw(head(body.size(), true));
  reply = fourth.read_reply();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json().value("error", ""), "当前有两项提示词优化正在进行，请稍后再试。");

  // The two send their images and become jobs.
  for (test::HttpClient* client : {&first, &second}) {
    client->send_raw(body);
    reply = client->read_reply();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(finished(reply.json()["prompt_id"])["status"], "success");
  }
  // A request that fails its checks gives its place back.
  for (int i = 0; i < 3; ++i) {
    reply = post("/api/prompt-enhance", {{"mode", "img2img"}, {"images", {{{"image", "data:image/png;base64,AAAA"}}}}});
    EXPECT_EQ(reply.json().value("error", ""), "参考图片格式或尺寸无效");
  }
  reply = post("/api/prompt-enhance", {{"prompt", "x"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(finished(reply.json()["prompt_id"])["status"], "success");
}

TEST_F(PromptRoutes, AJobCutShortByARestartReadsAsInterrupted) {
  ASSERT_EQ(post("/api/prompt-settings", {{"provider", "deepseek"}, {"key", "k"}, {"model", "slow-60000"}}).status, 200);
  const std::string job = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  ASSERT_EQ(post("/api/prompt-enhance", {{"prompt", "x"}, {"job_id", job}}).status, 200);
  EXPECT_EQ(get("/api/prompt-enhance/" + job).json()["status"], "running");
  const json record = json::parse(read_file_bytes(site_.config() / "prompt-jobs" / (job + ".json")).value_or("{}"));
  EXPECT_EQ(record["status"], "running");
  EXPECT_EQ(record["pid"], backend_->pid());
  EXPECT_TRUE(record["created"].is_number());
  ::kill(backend_->pid(), SIGKILL);
  backend_->wait_exit(10s);
  start();
  EXPECT_EQ(get("/api/prompt-enhance/" + job).json(),
            json({{"status", "error"}, {"error", "工作台后台重启，提示词优化已中断，请重新优化。"}}));
  EXPECT_EQ(post("/api/prompt-enhance", {{"prompt", "x"}, {"job_id", job}}).json()["error"], "提示词优化任务已存在");
}

}  // namespace
}  // namespace quorvel::backend::prompt
