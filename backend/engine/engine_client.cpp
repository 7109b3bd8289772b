#include "backend/engine/engine_client.h"

#include <cctype>
#include <cstdio>
#include <mutex>

#include "backend/engine/folders.h"
#include "backend/engine/member_picker.h"
#include "common/random.h"
#include "common/json_read.h"
#include "platform/memory.h"

namespace quorvel::backend::engine {

namespace {

// Resident memory grown by more than this since the last hand-back is handed back after a
// history read (a large entry's tree is gone by then).
constexpr std::size_t kHistoryTrimGrowth = 8 * 1024 * 1024;

std::mutex client_lock;
std::shared_ptr<EngineClient> client_instance;
std::shared_ptr<const GraphRewriter> graph_rewriter;

void log_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

nlohmann::json parse_reply(const EngineRequest& request, const EngineResponse& response) {
  if (response.status >= 400) {
    throw EngineError(EngineError::Kind::Status,
                      "HTTP Error " + std::to_string(response.status) + " on " + request.target, response.status,
                      response.body);
  }
  auto value = read_json(response.body);
  if (value.is_discarded()) {
    throw EngineError(EngineError::Kind::Reply, "invalid JSON reply from " + request.target);
  }
  return value;
}

// Sends the GET `request`, its reply handed to `sink` piece by piece (whole at the end from a
// transport that keeps replies whole); a refusal throws with its body.
void read_in_pieces(EngineClient& client, EngineRequest& request, const std::function<bool(std::string_view)>& sink) {
  request.body_sink = sink;
  const EngineResponse response = client.send(request);
  if (response.status >= 400) {
    throw EngineError(EngineError::Kind::Status,
                      "HTTP Error " + std::to_string(response.status) + " on " + request.target, response.status,
                      response.body.substr(0, kRefusalBodyLimit));
  }
  if (!response.body.empty()) sink(response.body);
}

std::string random_token(size_t bytes) {
  auto hex = random_hex(bytes);
  if (!hex) throw EngineError(EngineError::Kind::Reply, "random bytes unavailable");
  return *hex;
}

}  // namespace

std::string url_encode(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

nlohmann::json EngineClient::get_json(const std::string& target, milliseconds limit, size_t body_limit) {
  EngineRequest request;
  request.target = target;
  request.limit = limit;
  request.body_limit = body_limit;
  return parse_reply(request, send(request));
}

nlohmann::json EngineClient::post_json(const std::string& target, const nlohmann::json& body, milliseconds limit) {
  EngineRequest request;
  request.method = "POST";
  request.target = target;
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.content_type = "application/json";
  request.limit = limit;
  return parse_reply(request, send(request));
}

nlohmann::json EngineClient::system_stats(milliseconds limit) { return get_json("/system_stats", limit); }

nlohmann::json EngineClient::queue(milliseconds limit, const std::string& whole_job) {
  QueuePicker picker(whole_job, kHistoryEntryLimit, kJsonDepthLimit);
  EngineRequest request;
  request.target = "/queue";
  request.limit = limit;
  read_in_pieces(*this, request, [&](std::string_view piece) { return picker.feed(piece); });
  nlohmann::json kept;
  if (picker.finish()) kept = read_json(picker.kept());
  if (!picker.finish() || kept.is_discarded()) throw EngineError(EngineError::Kind::Reply, "invalid JSON reply from " + request.target);
  platform::return_free_memory(kHistoryTrimGrowth);
  return kept;
}

void set_graph_rewriter(GraphRewriter rewriter) {
  std::lock_guard guard(client_lock);
  graph_rewriter = rewriter ? std::make_shared<const GraphRewriter>(std::move(rewriter)) : nullptr;
}

nlohmann::ordered_json with_rewritten_graph(const nlohmann::ordered_json& body) {
  std::shared_ptr<const GraphRewriter> rewriter;
  {
    std::lock_guard guard(client_lock);
    rewriter = graph_rewriter;
  }
  const auto prompt = body.is_object() ? body.find("prompt") : body.end();
  if (!rewriter || prompt == body.end() || !prompt->is_object()) return body;
  nlohmann::ordered_json rewritten = body;
  try {
    const auto replaced = (*rewriter)(rewritten["prompt"]);
    if (!replaced.empty()) {
      std::string line = "已使用替代模型: ";
      for (std::size_t i = 0; i < replaced.size(); ++i) {
        if (i) line += "，";
        line += replaced[i].first + " → " + replaced[i].second;
      }
      log_line(line);
    }
    return rewritten;
  } catch (const std::exception& e) {
    log_line(std::string("替代模型匹配失败，按原模型提交: ") + e.what());
    return body;
  }
}

nlohmann::json EngineClient::submit_prompt(const nlohmann::json& prompt, milliseconds limit) {
  return submit_ordered_prompt(nlohmann::ordered_json(prompt), limit);
}

nlohmann::json EngineClient::submit_ordered_prompt(const nlohmann::ordered_json& prompt, milliseconds limit) {
  EngineRequest request;
  request.method = "POST";
  request.target = "/prompt";
  // Every graph passes the model substitutes just before it leaves.
  request.body = with_rewritten_graph(prompt).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  request.content_type = "application/json";
  request.limit = limit;
  return parse_reply(request, send(request));
}

nlohmann::json EngineClient::history(const std::string& prompt_id, milliseconds limit) {
  MemberPicker entry(prompt_id, kHistoryEntryLimit, kJsonDepthLimit);
  EngineRequest request;
  request.target = "/history/" + url_encode(prompt_id);
  request.limit = limit;
  request.body_limit = kHistoryReplyLimit;
  // Reading stops once the entry has ended: the rest of the reply is of no use.
  read_in_pieces(*this, request, [&](std::string_view piece) { return entry.feed(piece) && !entry.found(); });
  if (!entry.found() && !entry.finish()) {
    throw EngineError(EngineError::Kind::Reply, "invalid JSON reply from " + request.target);
  }
  nlohmann::json result = nlohmann::json::object();
  if (entry.found()) {
    nlohmann::json value = read_json(entry.value());
    if (value.is_discarded()) throw EngineError(EngineError::Kind::Reply, "invalid JSON reply from " + request.target);
    result[prompt_id] = std::move(value);
  }
  platform::return_free_memory(kHistoryTrimGrowth);
  return result;
}

nlohmann::json EngineClient::cancel_job(const std::string& prompt_id, milliseconds limit) {
  return post_json("/api/jobs/" + url_encode(prompt_id) + "/cancel", nlohmann::json::object(), limit);
}

nlohmann::json EngineClient::raw_logs(milliseconds limit, size_t body_limit) {
  return get_json("/internal/logs/raw", limit, body_limit);
}

void EngineClient::free_memory(milliseconds limit) {
  EngineRequest request;
  request.method = "POST";
  request.target = "/free";
  request.body = R"({"unload_models": true, "free_memory": true})";
  request.content_type = "application/json";
  request.limit = limit;
  const EngineResponse response = send(request);
  if (response.status < 200 || response.status >= 300) {
    throw EngineError(EngineError::Kind::Status, "HTTP Error " + std::to_string(response.status) + " on /free",
                      response.status, response.body);
  }
}

nlohmann::json EngineClient::models(const std::string& folder, milliseconds limit) {
  return get_json("/models/" + url_encode(folder), limit);
}

nlohmann::json EngineClient::upload_image(std::string_view bytes, const std::string& name, milliseconds limit) {
  const std::string boundary = "----Quorvel" + random_token(16);
  std::string body;
  body.reserve(bytes.size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"image\"; filename=\"" + name + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += bytes;
  body += "\r\n--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"type\"\r\n\r\ninput\r\n";
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"overwrite\"\r\n\r\ntrue\r\n";
  body += "--" + boundary + "--\r\n";
  EngineRequest request;
  request.method = "POST";
  request.target = "/upload/image";
  request.body = std::move(body);
  request.content_type = "multipart/form-data; boundary=" + boundary;
  request.limit = limit;
  return parse_reply(request, send(request));
}

void EngineClient::delete_queued(const std::vector<std::string>& prompt_ids, milliseconds limit) {
  EngineRequest request;
  request.method = "POST";
  request.target = "/queue";
  request.body = nlohmann::json{{"delete", prompt_ids}}.dump();
  request.content_type = "application/json";
  request.limit = limit;
  const EngineResponse response = send(request);
  if (response.status < 200 || response.status >= 300) {
    throw EngineError(EngineError::Kind::Status, "HTTP Error " + std::to_string(response.status) + " on /queue",
                      response.status, response.body);
  }
}

std::shared_ptr<EngineClient> engine_client() {
  std::lock_guard guard(client_lock);
  if (!client_instance) client_instance = std::make_shared<LoopbackEngineClient>(engine_place().port);
  return client_instance;
}

void set_engine_client(std::shared_ptr<EngineClient> client) {
  std::lock_guard guard(client_lock);
  client_instance = std::move(client);
}

}  // namespace quorvel::backend::engine
