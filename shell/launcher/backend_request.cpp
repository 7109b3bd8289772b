/*
 * Sends one loopback HTTP request to the backend and turns each kind of failure into a failure
 * record. A missing answer, a non-2xx status or a non-JSON body each become a failure.
 * humanize_error_text rewrites the technical error text in those failures into fixed user-facing
 * sentences.
 */
#include "shell/launcher/backend_request.h"

#include <array>

#include "common/file_text.h"
#include "common/json_read.h"
#include "platform/loopback_http.h"

namespace quorvel::shell {
namespace {

constexpr const char* kNotJson = "本地服务返回格式异常，请稍后重试。";
constexpr const char* kBadStatus = "本地服务响应异常，请稍后重试。";
constexpr const char* kNoAnswer = "无法连接本地服务，请稍后重试。";

// Removes the prefix and the blanks after it ("Error: Error: x" loses both).
bool strip_prefix(std::string_view& text, std::string_view prefix) {
  // A plain prefix compare; a text shorter than the prefix yields a shorter substring and fails.
  if (text.substr(0, prefix.size()) != prefix) return false;
  text = trim_ascii(text.substr(prefix.size()));
  return true;
}

bool holds_cjk(std::string_view text) {
  // U+4E00..U+9FFF are the three-byte sequences E4 B8 80 .. E9 BF BF.
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    // Lead byte E4 counts only with a second byte of B8 or more; E5 to E9 count with any second
    // byte, and both continuation bytes are checked below.
    if ((b0 == 0xE4 && b1 >= 0xB8) || (b0 >= 0xE5 && b0 <= 0xE9)) {
      if (b1 >= 0x80 && b1 <= 0xBF && static_cast<unsigned char>(text[i + 2]) >= 0x80 &&
          static_cast<unsigned char>(text[i + 2]) <= 0xBF) {
        return true;
      }
    }
  }
  return false;
}

struct Group {
  // Groups with fewer needles leave the rest as empty views, which are skipped because an empty
  // needle would match any text.
  std::array<std::string_view, 5> needles;
  std::string_view message;
};

constexpr Group kGroups[] = {
    {{"econnrefused", "connection refused", "failed to fetch", "socket hang up", "econnreset"}, kNoAnswer},
    {{"timed out", "timeout"}, "操作超时，请稍后重试。"},
    {{"ebusy", "resource busy"}, "文件或目录正被占用，请稍后重试。"},
    {{"permission denied", "eacces", "eperm"}, "权限不足，请检查系统权限后重试。"},
};

}  // namespace

std::string humanize_error_text(std::string_view text, std::string_view fallback) {
  std::string_view t = trim_ascii(text);
  // The three prefixes are stripped in this order, each as often as it repeats: "Error: TypeError:
  // x" becomes "x".
  while (strip_prefix(t, "Error:")) {
  }
  while (strip_prefix(t, "TypeError:")) {
  }
  while (strip_prefix(t, "FetchError:")) {
  }
  t = trim_ascii(t);
  if (t.empty()) return std::string(fallback);
  // Needles are lower case, so "Connection Refused" hits the first group. Groups are tried in
  // order and the first hit wins, so a text with both "econnreset" and "timeout" gets the
  // connection sentence.
  const std::string lower = lower_ascii(t);
  for (const Group& g : kGroups) {
    for (std::string_view needle : g.needles) {
      if (!needle.empty() && lower.find(needle) != std::string::npos) return std::string(g.message);
    }
  }
  // A text holding CJK characters is returned as it stands after stripping.
  if (holds_cjk(t)) return std::string(t);
  return std::string(fallback);
}

std::string backend_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

Outcome<nlohmann::json> backend_request(std::uint16_t port, std::string_view path,
                                        const std::optional<nlohmann::json>& body, std::chrono::milliseconds limit) {
  platform::LoopbackRequest request;
  request.path = std::string(path);
  if (body) {
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}, {"Origin", backend_base_url(port)}};
    // The replace handler substitutes invalid UTF-8 in strings instead of throwing.
    request.body = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  const platform::LoopbackResponse reply = platform::loopback_http(port, request, limit);
  // Status 0 means no HTTP reply came; the transport's error text is humanized, with the no-answer
  // sentence as fallback.
  if (reply.status == 0) return failure(humanize_error_text(reply.error, kNoAnswer));
  auto parsed = read_json(reply.body);
  if (reply.status >= 200 && reply.status < 300) {
    if (parsed.is_discarded()) return failure(kNotJson);
    return parsed;
  }
  // A failing status whose body is an object with a string "error" gets that text humanized; any
  // other body gets the bad-status sentence.
  if (!parsed.is_discarded() && parsed.is_object()) {
    if (auto it = parsed.find("error"); it != parsed.end() && it->is_string()) {
      return failure(humanize_error_text(it->get<std::string>(), kBadStatus));
    }
  }
  return failure(kBadStatus);
}

}  // namespace quorvel::shell
