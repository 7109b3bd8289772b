/*
 * Checks humanize_error_text, which turns raw error text into a user message, and backend_request
 * against a local HTTP server with one route per kind of reply: a JSON success, a non-JSON body,
 * and error statuses carrying Chinese or English messages.
 */
#include "shell/launcher/backend_request.h"

#include <gtest/gtest.h>

#include "backend/backend_harness.h"

namespace quorvel::shell {
namespace {

TEST(BackendRequest, HumaniserTable) {
  const char* fb = "兜底。";
  // Refused connections, timeouts, busy files and permission errors each map to a fixed message.
  // Repeated "Error: " prefixes are stripped so Chinese text passes through. Blank text, unmatched
  // English and text in other scripts get the fallback `fb`.
  const std::pair<std::string, std::string> cases[] = {
      {"Error: connect ECONNREFUSED 127.0.0.1:8795", "无法连接本地服务，请稍后重试。"},
      {"Error: Error: 设置已保存失败", "设置已保存失败"},
      {"Error: something odd happened", fb},
      {"TypeError: Failed to fetch", "无法连接本地服务，请稍后重试。"},
      {"Connection refused", "无法连接本地服务，请稍后重试。"},
      {"timed out", "操作超时，请稍后重试。"},
      {"EBUSY: resource busy or locked", "文件或目录正被占用，请稍后重试。"},
      {"Permission denied", "权限不足，请检查系统权限后重试。"},
      {"   ", fb},
      {"FetchError: 请求超时 timeout", "操作超时，请稍后重试。"},
      {"ハロー", fb},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(humanize_error_text(text, fb), want) << text;
}

TEST(BackendRequest, RepliesAndFailures) {
  test::FakeHttpServer server({{"/ok", {200, R"({"a":1,"error":"kept"})"}},
                               {"/text", {200, "not json"}},
                               {"/bad", {400, R"({"error":"路径不能为空"})"}},
                               {"/bad-en", {500, R"({"error":"Internal thing"})"}},
                               {"/post", {200, R"({"saved":true})"}}});
  const auto port = static_cast<std::uint16_t>(server.port());
  const auto limit = std::chrono::milliseconds(3000);
  auto ok = backend_request(port, "/ok", std::nullopt, limit);
  // A 200 JSON reply is returned whole, even though it has an "error" field.
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(ok));
  EXPECT_EQ(std::get<nlohmann::json>(ok)["a"], 1);
  // A 200 reply that is not JSON becomes a format-error message rather than a value.
  EXPECT_EQ(std::get<ShellError>(backend_request(port, "/text", std::nullopt, limit)).message,
            "本地服务返回格式异常，请稍后重试。");
  // An error status with a Chinese "error" text passes that text through. An English one (the 500
  // case) is replaced by a generic message.
  EXPECT_EQ(std::get<ShellError>(backend_request(port, "/bad", nlohmann::json{{"x", 1}}, limit)).message,
            "路径不能为空");
  EXPECT_EQ(std::get<ShellError>(backend_request(port, "/bad-en", std::nullopt, limit)).message,
            "本地服务响应异常，请稍后重试。");
  EXPECT_TRUE(std::holds_alternative<nlohmann::json>(backend_request(port, "/post", nlohmann::json::object(), limit)));
  // Nothing listens on an unused port, so the refusal maps to the connect message and is not
  // flagged as a backend conflict.
  const auto refused = backend_request(static_cast<std::uint16_t>(test::unused_port()), "/x", std::nullopt, limit);
  EXPECT_EQ(std::get<ShellError>(refused).message, "无法连接本地服务，请稍后重试。");
  EXPECT_FALSE(std::get<ShellError>(refused).backend_conflict);
}

}  // namespace
}  // namespace quorvel::shell
