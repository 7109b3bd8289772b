#include "backend/prompt/prompt_api.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <arpa/inet.h>
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "backend/atomic_file.h"
#include "backend/errors.h"
#include "backend/http/request_values.h"
#include "backend/net/http_client.h"
#include "common/file_text.h"
#include "common/json_read.h"
#include "common/text.h"

extern "C" {
extern const char quorvel_prompt_presets_begin[];
extern const char quorvel_prompt_presets_end[];
}

namespace quorvel::backend::prompt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kFileName = "prompt-api.json";
constexpr std::string_view kUserAgent = "User-Agent: Quorvel-Workbench/1.0";
constexpr std::uint64_t kReplyCap = 4 * 1024 * 1024;
constexpr std::size_t kErrorBodyCap = 8192;
constexpr int kMaxRedirects = 3;
constexpr std::chrono::milliseconds kModelsTimeout{20'000};
constexpr std::chrono::milliseconds kTestTimeout{45'000};

constexpr std::string_view kBadAddress = "API 地址无效";
constexpr std::string_view kNotHttps = "API 地址必须是完整的 HTTPS 地址";
constexpr std::string_view kPrivateAddress = "自定义 API 地址不能使用本机或内网地址";
constexpr std::string_view kPickProvider = "请选择在线 AI 厂商";
constexpr std::string_view kBadKey = "API Key 无效";
constexpr std::string_view kNoSecrets = "当前系统暂不支持安全保存 API Key";
constexpr std::string_view kSecretsFailed = "无法安全读取或保存 API Key，请检查当前系统用户";
constexpr std::string_view kCallFailed = "无法连接所选服务，请检查网络和 API 地址。";
constexpr std::string_view kModelsFailed = "无法连接服务商获取模型列表，请检查网络或 API 地址。";
constexpr std::string_view kDefaultSystem =
    "你是专业的图像生成提示词助手。忠实保留用户意图和约束，优化为清晰自然、可直接使用的提示词，输出语言遵循用户及 "
    "Agent 规则。只输出提示词，不解释、不添加标题。";

// --- patterns (PCRE2, UTF, ignoring case): lengths count characters, not bytes.

class Pattern {
 public:
  explicit Pattern(const char* source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code_) throw std::logic_error("bad pattern");
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  bool search(std::string_view text) const {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr) >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const Pattern& non_chat_pattern() {
  static const Pattern pattern(
      "(?:^|[-_/.:])(?:embedding|bge|rerank|whisper|tts|cosyvoice|sambert|paraformer|sensevoice|asr|realtime|"
      "transcribe|moderation|dall-e|gpt-image|imagen|wanx|wan2|cogview|cogvideo|sora|veo|kling|vidu|t2v|i2v|"
      "davinci-002|babbage-002|canary-tts|text-to-speech|speech-to-text)(?:$|[-_/.:])");
  return pattern;
}

const Pattern& vision_pattern() {
  static const Pattern pattern(
      "image_url|input_image|vision|multimodal|image\\s+input|does\\s+not\\s+support\\s+image|"
      "not\\s+support[^\\r\\n]{0,40}?image|unknown\\s+variant\\s*[\"'`]?image_url|不支持.{0,12}?图|无法识别图");
  return pattern;
}

// --- the file

fs::path settings_path(const PromptEnv& env) { return env.config_dir / kFileName; }

StrictReadMessages settings_messages() {
  StrictReadMessages m;
  m.busy = "配置文件正被其他程序占用，请稍后重试";
  m.unreadable = "无法读取现有配置文件，请稍后重试";
  m.damaged = "配置文件已损坏，无法安全更新，请先检查 prompt-api.json";
  m.non_object_is_empty = true;
  return m;
}

json read_strict(const PromptEnv& env) {
  auto doc = read_json_file(settings_path(env), true, settings_messages(), kProviderFileCap);
  return doc && doc->is_object() ? *doc : json::object();
}

json read_tolerant(const PromptEnv& env) {
  try {
    auto doc = read_json_file(settings_path(env), false, settings_messages(), kProviderFileCap);
    return doc && doc->is_object() ? *doc : json::object();
  } catch (const std::exception&) {
    return json::object();
  }
}

std::string text_of(const json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// provider → protected key; an older file's top-level pair counts as that provider's.
std::map<std::string, std::string> saved_keys(const json& doc) {
  std::map<std::string, std::string> keys;
  if (const auto it = doc.find("keys"); it != doc.end() && it->is_object()) {
    for (const auto& [provider, key] : it->items()) {
      if (key.is_string() && !key.get<std::string>().empty() && provider != "local") keys[provider] = key;
    }
  }
  const std::string provider = text_of(doc, "provider");
  const std::string key = text_of(doc, "key");
  if (!provider.empty() && provider != "local" && !key.empty() && !keys.contains(provider)) keys[provider] = key;
  return keys;
}

json config_of(const json& source) {
  json config = json::object();
  for (const char* field : {"url", "model", "protocol"}) {
    if (const auto it = source.find(field); it != source.end() && it->is_string()) config[field] = *it;
  }
  if (const auto it = source.find("vision"); it != source.end() && it->is_boolean()) config["vision"] = *it;
  return config;
}

std::map<std::string, json> saved_configs(const json& doc) {
  std::map<std::string, json> configs;
  if (const auto it = doc.find("configs"); it != doc.end() && it->is_object()) {
    for (const auto& [provider, config] : it->items()) {
      if (config.is_object() && provider != "local") configs[provider] = config_of(config);
    }
  }
  const std::string provider = text_of(doc, "provider");
  if (!provider.empty() && provider != "local" && !text_of(doc, "key").empty() && !configs.contains(provider)) {
    configs[provider] = config_of(doc);
  }
  return configs;
}

void write_settings(const PromptEnv& env, const json& doc) {
  AtomicWriteOptions options;
  options.mode = 0600;
  write_json_atomic(settings_path(env), doc, -1, options);
}

// --- secrets

platform::SecretsSource secrets_of(const PromptEnv& env) {
  return env.secrets ? *env.secrets : platform::user_secrets_source();
}

std::string protect(const PromptEnv& env, const std::string& plain) {
  try {
    return platform::protect_secret(secrets_of(env), plain);
  } catch (const platform::SecretsUnavailable&) {
    throw ValidationError(std::string(kNoSecrets));
  } catch (const std::exception&) {
    throw ValidationError(std::string(kSecretsFailed));
  }
}

std::string unprotect(const PromptEnv& env, const std::string& blob) {
  try {
    return platform::unprotect_secret(secrets_of(env), blob);
  } catch (const platform::SecretsUnavailable&) {
    throw ValidationError(std::string(kNoSecrets));
  } catch (const std::exception&) {
    throw ValidationError(std::string(kSecretsFailed));
  }
}

// --- addresses

bool blocked_host_name(const std::string& host) {
  if (host.empty() || host.find('%') != std::string::npos || host == "localhost") return true;
  for (std::string_view suffix : {".local", ".localhost", ".internal", ".home.arpa", ".localdomain"}) {
    if (host.ends_with(suffix)) return true;
  }
  return false;
}

// The addresses a provider host may be reached at; refuses local and private ones.
std::vector<net::IpAddress> checked_addresses(std::string host, const Resolver& resolve) {
  host = lower_ascii(host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (host.ends_with('.')) host.pop_back();
  if (blocked_host_name(host)) throw ValidationError(std::string(kPrivateAddress));
  if (const auto literal = host_ip(host)) {
    if (ip_is_blocked(*literal)) throw ValidationError(std::string(kPrivateAddress));
    return {*literal};
  }
  std::vector<net::IpAddress> found;
  try {
    found = resolve ? resolve(host) : net::resolve_with_system(host);
  } catch (const std::exception&) {
    found.clear();  // a failed resolution is no refusal; the connection fails later
  }
  // A local proxy's fake answers (198.18.0.0/15) stand for any name; only a name whose every
  // answer is one passes, never a mixture.
  const bool all_fake = !found.empty() && std::all_of(found.begin(), found.end(), net::is_fake_proxy_address);
  if (!all_fake && std::any_of(found.begin(), found.end(), ip_is_blocked)) {
    throw ValidationError(std::string(kPrivateAddress));
  }
  return found;
}

struct UrlParts {
  std::string base;  // the cleaned address
  net::Hop hop;
};

// Steps 1 and 2 of the check: the cleaned address and its parts.
UrlParts url_form(const json& url) {
  if (!url.is_string() || text_chars(url.get<std::string>()) > 2048) throw ValidationError(std::string(kBadAddress));
  std::string text = trim_text(url.get<std::string>());
  while (text.ends_with('/')) text.pop_back();
  const std::string lower = lower_ascii(text);
  if (!lower.starts_with("https://") || text.find('#') != std::string::npos) throw ValidationError(std::string(kNotHttps));
  const std::size_t authority_end = text.find_first_of("/?", 8);
  const std::string authority = text.substr(8, authority_end == std::string::npos ? std::string::npos : authority_end - 8);
  if (authority.empty() || authority.find('@') != std::string::npos) throw ValidationError(std::string(kNotHttps));
  // An explicit port must be a number within range.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const auto port = parse_digits(authority.substr(colon + 1));
    if (!port || *port > 65535 || colon == 0) throw ValidationError(std::string(kNotHttps));
  }
  for (unsigned char c : authority) {
    if (c <= 32 || c == 127) throw ValidationError(std::string(kNotHttps));
  }
  try {
    net::Hop hop = net::parse_hop(text);
    if (hop.scheme != "https" || hop.host.empty() || hop.user_info) throw ValidationError(std::string(kNotHttps));
    return {text, hop};
  } catch (const net::FetchError&) {
    throw ValidationError(std::string(kNotHttps));
  }
}

// The base address's path + the endpoint, keeping the query.
std::string endpoint(const std::string& base, std::string_view path) {
  const std::size_t query = base.find('?');
  std::string head = base.substr(0, query);
  while (head.ends_with('/')) head.pop_back();
  return head + std::string(path) + (query == std::string::npos ? "" : base.substr(query));
}

// --- requests

struct Exchange {
  long status = 0;
  std::string body;
};

Exchange send(const PromptEnv& env, const std::string& url, bool custom, const std::string& method,
              std::vector<std::string> headers, std::string body, std::chrono::milliseconds timeout,
              std::uint64_t cap) {
  net::Request request;
  request.method = method;
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.max_redirects = kMaxRedirects;
  request.rule.schemes = {"https"};
  request.rule.addresses = net::AddressRule::any;
  const Resolver resolve = env.resolve;
  // Redirect targets pass the custom provider's check; the socket goes only where it allowed.
  request.rule.check = [](const net::Hop& hop) {
    if (hop.index > 0 && (hop.scheme != "https" || hop.user_info)) throw ValidationError(std::string(kNotHttps));
  };
  request.rule.route = [custom, resolve](const net::Hop& hop) {
    std::vector<net::IpAddress> found;
    if (custom || hop.index > 0) {
      found = checked_addresses(hop.host, resolve);
    } else if (const auto literal = host_ip(hop.host)) {
      found = {*literal};
    } else {
      try {
        found = resolve ? resolve(hop.host) : net::resolve_with_system(hop.host);
      } catch (const std::exception&) {
        found.clear();
      }
    }
    if (found.empty()) throw net::FetchError(net::FetchFailure::not_found, hop.host + " resolves to nothing");
    return net::Route{net::Peer{found.front(), hop.port}};
  };
  request.limits.connect = std::min(timeout, std::chrono::milliseconds(15'000));
  request.limits.no_data = timeout;
  request.limits.total = timeout;
  request.limits.max_bytes = cap;
  request.error_body_limit = kErrorBodyCap;
  request.extra_ca_file = env.extra_ca_file;
  if (env.on_connect) {
    request.on_connect = [seam = env.on_connect](const net::Peer& peer) { return seam(peer.address, peer.port); };
  }
  const net::Response response = net::fetch(request);
  return {response.status, response.body};
}

// The answer text of a 2xx reply; empty when it holds none.
std::string answer_text(const json& reply, bool responses) {
  std::string text;
  if (responses) {
    const auto output = reply.find("output");
    if (output == reply.end() || !output->is_array()) return {};
    for (const json& item : *output) {
      if (!item.is_object() || !item.contains("content") || !item["content"].is_array()) continue;
      for (const json& part : item["content"]) {
        if (part.is_object() && part.value("type", "") == "output_text" && part.contains("text") && part["text"].is_string()) {
          text += part["text"].get<std::string>();
        }
      }
    }
    return text;
  }
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return {};
  const json& message = (*choices)[0].value("message", json::object());
  if (!message.is_object()) return {};
  const auto content = message.find("content");
  if (content == message.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  for (const json& part : *content) {
    if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) continue;
    const auto type = part.find("type");
    if (type == part.end() || (type->is_string() && (*type == "text" || *type == "output_text"))) {
      text += part["text"].get<std::string>();
    }
  }
  return text;
}

std::string checked_key(const json& data, bool& given) {
  given = false;
  const auto it = data.find("key");
  if (it == data.end() || it->is_null()) return {};
  if (!it->is_string()) throw ValidationError(std::string(kBadKey));
  const std::string key = *it;
  if (!is_valid_utf8(key) || text_chars(key) > 4096) throw ValidationError(std::string(kBadKey));
  for (unsigned char c : key) {
    if (c < 32 || c == 127) throw ValidationError(std::string(kBadKey));
  }
  const std::string trimmed = trim_text(key);
  given = !trimmed.empty();
  return trimmed;
}

// Steps 2 to 5 of saving: the provider's address, model, protocol and vision.
ProviderSettings prepared_settings(const PromptEnv& env, const json& data, const json& doc) {
  const auto provider_it = data.find("provider");
  if (provider_it == data.end() || !provider_it->is_string() || !is_preset(provider_it->get<std::string>())) {
    throw ValidationError(std::string(kPickProvider));
  }
  ProviderSettings s;
  s.provider = *provider_it;
  const ordered_json& preset = presets()[s.provider];
  const auto configs = saved_configs(doc);
  const json saved = configs.contains(s.provider) ? configs.at(s.provider) : json::object();
  json url = preset["url"];
  if (s.provider == "custom") {
    url = data.contains("url") && !data["url"].is_null() ? data["url"] : saved.value("url", json());
  }
  s.url = validate_api_url(s.provider, url, env.resolve);

  json model = data.value("model", json());
  if (!(model.is_string() && !trim_text(model.get<std::string>()).empty())) {
    model = saved.contains("model") ? saved["model"] : json(preset.value("model", ""));
  }
  if (!model.is_string() || trim_text(model.get<std::string>()).empty() || text_chars(trim_text(model.get<std::string>())) > 200) {
    throw ValidationError("请输入模型名称");
  }
  s.model = trim_text(model.get<std::string>());

  json protocol = data.contains("protocol") && !data["protocol"].is_null() ? data["protocol"]
                                                                           : saved.value("protocol", json("chat"));
  if (!protocol.is_string() || (protocol != "chat" && protocol != "responses")) throw ValidationError("兼容方式无效");
  s.protocol = protocol;
  const auto vision = data.find("vision");
  if (vision != data.end() && vision->is_boolean()) {
    s.vision = *vision;
  } else if (saved.contains("vision")) {
    s.vision = saved["vision"];
  } else {
    s.vision = preset.value("vision", false);
  }
  return s;
}

// Steps 1 to 7 of saving, nothing written: the settings with the protected key, and the
// file's new content.
std::pair<ProviderSettings, json> prepare(const PromptEnv& env, const json& data) {
  if (!data.is_object()) throw ValidationError("配置无效");
  json doc = read_strict(env);
  ProviderSettings s = prepared_settings(env, data, doc);
  bool given = false;
  const std::string key = checked_key(data, given);
  auto keys = saved_keys(doc);
  if (given) {
    s.key = protect(env, key);
  } else if (keys.contains(s.provider)) {
    s.key = keys[s.provider];
  } else {
    throw ValidationError("请填写 API Key");
  }
  keys[s.provider] = s.key;
  auto configs = saved_configs(doc);
  configs[s.provider] = json{{"url", s.url}, {"model", s.model}, {"protocol", s.protocol}, {"vision", s.vision}};
  doc["provider"] = s.provider;
  doc["url"] = s.url;
  doc["model"] = s.model;
  doc["protocol"] = s.protocol;
  doc["vision"] = s.vision;
  doc["key"] = s.key;
  doc["keys"] = json::object();
  for (const auto& [provider, blob] : keys) doc["keys"][provider] = blob;
  doc["configs"] = json::object();
  for (const auto& [provider, config] : configs) doc["configs"][provider] = config;
  return {s, doc};
}

}  // namespace

std::recursive_mutex& module_lock() {
  static std::recursive_mutex lock;
  return lock;
}

const ordered_json& presets() {
  static const ordered_json table = [] {
    ordered_json t = read_ordered_json(std::string_view(quorvel_prompt_presets_begin,
                                                         static_cast<std::size_t>(quorvel_prompt_presets_end - quorvel_prompt_presets_begin)));
    if (const auto& endpoints = net::test_endpoints()) {
      for (const auto& [provider, url] : endpoints->prompt_presets) {
        if (t.contains(provider)) t[provider]["url"] = url;
      }
    }
    return t;
  }();
  return table;
}

bool is_preset(std::string_view provider) { return !provider.empty() && presets().contains(std::string(provider)); }

bool ip_is_blocked(const net::IpAddress& address) {
  // Teredo (2001::/32) and the IPv4-compatible block lie outside global unicast; mapped,
  // NAT64 and 6to4 forms are judged by the IPv4 address they carry.
  return !net::is_global_address(address);
}

std::optional<net::IpAddress> host_ip(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  // inet_aton takes every classic IPv4 notation: fewer parts, octal and hexadecimal.
  const bool v4_chars = std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'x' || c == 'X' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (v4_chars && host.front() >= '0' && host.front() <= '9') {
    in_addr v4{};
    if (::inet_aton(std::string(host).c_str(), &v4) == 1) {
      net::IpAddress address;
      std::memcpy(address.bytes.data(), &v4.s_addr, 4);
      return address;
    }
  }
  return net::parse_ip(host);
}

std::string validate_api_url(std::string_view provider, const json& url, const Resolver& resolve) {
  const UrlParts parts = url_form(url);
  if (provider == "custom") checked_addresses(parts.hop.host, resolve);
  return parts.base;
}

bool is_non_chat_model(std::string_view id) { return non_chat_pattern().search(id); }

bool says_vision_unsupported(std::string_view body) { return vision_pattern().search(body); }

std::vector<std::string> parse_model_list(const json& reply) {
  const json* list = nullptr;
  if (reply.is_object()) {
    if (reply.contains("data") && reply["data"].is_array()) {
      list = &reply["data"];
    } else if (reply.contains("models") && reply["models"].is_array()) {
      list = &reply["models"];
    }
  }
  struct Entry {
    std::string id;
    double created = 0;
    std::size_t position = 0;
  };
  std::vector<Entry> entries;
  std::map<std::string, std::size_t> index;
  if (list) {
    for (const json& item : *list) {
      std::string id;
      double created = 0;
      if (item.is_string()) {
        id = item;
      } else if (item.is_object()) {
        if (item.contains("id") && item["id"].is_string()) {
          id = item["id"];
        } else if (item.contains("name") && item["name"].is_string()) {
          id = item["name"];
        }
        if (const auto c = item.find("created"); c != item.end() && c->is_number() && c->get<double>() > 0) {
          created = c->get<double>();
        }
      }
      id = trim_text(id);
      if (id.empty() || text_chars(id) > 200 || is_non_chat_model(id)) continue;
      if (const auto seen = index.find(id); seen != index.end()) {
        entries[seen->second].created = std::max(entries[seen->second].created, created);
        continue;
      }
      index[id] = entries.size();
      entries.push_back({id, created, entries.size()});
    }
  }
  std::set<double> times;
  for (const Entry& e : entries) {
    if (e.created > 0) times.insert(e.created);
  }
  if (times.size() >= 2) {
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.created != b.created ? a.created > b.created : a.position < b.position;
    });
  }
  std::vector<std::string> ids;
  for (const Entry& e : entries) {
    if (ids.size() >= 500) break;
    ids.push_back(e.id);
  }
  if (ids.empty()) throw ValidationError("未获取到可用的对话模型，请从内置列表中选择或手动输入。");
  return ids;
}

ordered_json public_view(const PromptEnv& env) {
  const json doc = read_tolerant(env);
  const auto keys = saved_keys(doc);
  const auto configs = saved_configs(doc);
  ordered_json view;
  ordered_json providers = ordered_json::array();
  ordered_json saved = ordered_json::object();
  for (const auto& [provider, preset] : presets().items()) {
    if (keys.contains(provider)) providers.push_back(provider);
    if (configs.contains(provider)) saved[provider] = ordered_json(configs.at(provider));
  }
  ordered_json fetched = ordered_json::object();
  if (const auto it = doc.find("fetched_models"); it != doc.end() && it->is_object()) {
    for (const auto& [provider, entry] : it->items()) {
      if (!is_preset(provider) || !entry.is_object() || !entry.contains("models") || !entry["models"].is_array()) continue;
      ordered_json models = ordered_json::array();
      for (const json& id : entry["models"]) {
        if (id.is_string()) models.push_back(id.get<std::string>());
      }
      const json updated = entry.value("updated_at", json(0));
      fetched[provider] = ordered_json{{"models", models},
                                       {"updated_at", updated.is_number() ? updated.get<double>() : 0.0}};
    }
  }
  const std::string stored = text_of(doc, "provider");
  const std::string provider = is_preset(stored) ? stored : "deepseek";
  const ordered_json& preset = presets()[provider];
  const bool active = is_preset(stored);
  view["saved_providers"] = providers;
  view["saved_configs"] = saved;
  view["fetched_models"] = fetched;
  view["provider"] = provider;
  view["url"] = active && doc.contains("url") && doc["url"].is_string() ? doc["url"].get<std::string>()
                                                                         : preset.value("url", "");
  view["model"] = active && doc.contains("model") && doc["model"].is_string() ? doc["model"].get<std::string>()
                                                                               : preset.value("model", "");
  const std::string protocol = active ? text_of(doc, "protocol") : std::string();
  view["protocol"] = protocol == "responses" ? "responses" : "chat";
  view["vision"] = active && doc.contains("vision") && doc["vision"].is_boolean() ? doc["vision"].get<bool>()
                                                                                   : preset.value("vision", false);
  view["has_key"] = keys.contains(provider);
  view["presets"] = presets();
  return view;
}

ordered_json save(const PromptEnv& env, const json& data) {
  std::lock_guard lock(module_lock());
  auto [settings, doc] = prepare(env, data);
  write_settings(env, doc);
  return public_view(env);
}

ordered_json fetch_models(const PromptEnv& env, const json& data) {
  if (!data.is_object()) throw ValidationError("请求格式无效");
  const auto provider_it = data.find("provider");
  if (provider_it == data.end() || !provider_it->is_string() || !is_preset(provider_it->get<std::string>())) {
    throw ValidationError(std::string(kPickProvider));
  }
  const std::string provider = *provider_it;
  std::string url, key;
  {
    std::lock_guard lock(module_lock());
    const json doc = read_strict(env);
    url = prepared_settings(env, json{{"provider", provider}, {"url", data.value("url", json())}, {"model", "x"}}, doc).url;
    bool given = false;
    key = checked_key(data, given);
    if (!given) {
      const auto keys = saved_keys(doc);
      if (!keys.contains(provider)) throw ValidationError("请先输入 API Key，再点击“更新模型”获取最新列表。");
      key = unprotect(env, keys.at(provider));
    }
  }
  Exchange reply;
  try {
    reply = send(env, endpoint(url, "/models"), provider == "custom", "GET",
                 {"Accept: application/json", "Authorization: Bearer " + key, std::string(kUserAgent)}, {},
                 kModelsTimeout, kReplyCap);
  } catch (const ValidationError&) {
    throw;
  } catch (const std::exception&) {
    throw ValidationError(std::string(kModelsFailed));
  }
  if (reply.status < 200 || reply.status >= 300) throw ValidationError(models_status_message(reply.status));
  const json parsed = read_json(reply.body);
  if (parsed.is_discarded()) throw ValidationError(std::string(kModelsFailed));
  const std::vector<std::string> models = parse_model_list(parsed);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    std::lock_guard lock(module_lock());
    json doc = read_strict(env);
    if (!doc.contains("fetched_models") || !doc["fetched_models"].is_object()) doc["fetched_models"] = json::object();
    doc["fetched_models"][provider] = json{{"models", models}, {"updated_at", now}};
    write_settings(env, doc);
  }
  return ordered_json{{"provider", provider}, {"models", models}, {"updated_at", now}};
}

void test_connection(const PromptEnv& env, const json& data) {
  if (!data.is_object() || !data.contains("provider") || data["provider"] == "local") {
    throw ValidationError("请选择在线 AI 厂商后再测试连接。");
  }
  ProviderSettings settings;
  {
    std::lock_guard lock(module_lock());
    settings = prepare(env, data).first;
  }
  call(env, settings, "请回复：连接成功", {}, kTestTimeout, "");
}

std::optional<ProviderSettings> stored_settings(const PromptEnv& env) {
  const json doc = read_tolerant(env);
  ProviderSettings s;
  s.provider = text_of(doc, "provider");
  s.url = text_of(doc, "url");
  s.model = text_of(doc, "model");
  s.protocol = text_of(doc, "protocol") == "responses" ? "responses" : "chat";
  s.vision = doc.contains("vision") && doc["vision"].is_boolean() && doc["vision"].get<bool>();
  s.key = text_of(doc, "key");
  if (s.key.empty()) {
    const auto keys = saved_keys(doc);
    if (keys.contains(s.provider)) s.key = keys.at(s.provider);
  }
  if (s.provider.empty() && s.key.empty()) return std::nullopt;
  return s;
}

bool configured(const PromptEnv& env) {
  const auto s = stored_settings(env);
  return s && is_preset(s->provider) && !s->key.empty() && !s->url.empty() && !s->model.empty();
}

std::string models_status_message(long status) {
  switch (status) {
    case 401: return "API Key 无效或已过期，请检查后再更新模型。";
    case 403: return "服务拒绝访问，请检查 API Key 权限或账户状态。";
    case 404: return "该服务商暂不支持自动获取模型列表，请从推荐模型中选择或手动输入。";
    case 429: return "请求过于频繁，请稍后再试。";
    default: return "获取模型列表失败（HTTP " + std::to_string(status) + "），请检查 API 地址与 Key。";
  }
}

std::string call_status_message(long status, bool with_images, const std::string& model, std::string_view body) {
  switch (status) {
    case 401: return "API Key 无效或已过期，请检查后重试。";
    case 403: return "服务拒绝访问，请检查 API Key 的权限和账户状态。";
    case 402: return "账户余额不足，请充值后重试。";
    case 429: return "请求过于频繁或账户额度不足，请稍后重试并检查账户。";
    default: break;
  }
  const bool image_status = with_images && (status == 400 || status == 404 || status == 422);
  if (image_status && says_vision_unsupported(body)) {
    return "当前模型 " + model +
           " 不支持图片输入，请在设置的 AI 助手中更换支持视觉的模型（如 deepseek-flash、gpt-6-luna、qwen-vl-max、"
           "glm-5.3-flash、kimi-k3.1-pro 等）。";
  }
  return "服务请求失败（HTTP " + std::to_string(status) + "），请检查 Key、模型名称和账户状态" +
         (image_status ? "，以及所选模型是否支持图片输入" : "") + "。";
}

std::string call(const PromptEnv& env, const ProviderSettings& settings, const std::string& instruction,
                 const std::vector<std::string>& images, std::chrono::milliseconds timeout,
                 const std::string& agent_system) {
  const std::string key = unprotect(env, settings.key);
  const std::string system = agent_system.empty() ? std::string(kDefaultSystem) : agent_system;
  std::string text = instruction;
  // The agent text travels once, as the system text.
  if (!agent_system.empty() && text.starts_with(agent_system + "\n")) text = text.substr(agent_system.size() + 1);

  const bool responses = settings.protocol == "responses";
  ordered_json body;
  body["model"] = settings.model;
  const auto data_url = [](const std::string& jpeg) { return "data:image/jpeg;base64," + to_base64(jpeg); };
  if (responses) {
    ordered_json content = ordered_json::array();
    content.push_back({{"type", "input_text"}, {"text", text}});
    for (std::size_t i = 0; i < images.size(); ++i) {
      content.push_back({{"type", "input_text"}, {"text", "第" + std::to_string(i + 1) + "张参考图片："}});
      content.push_back({{"type", "input_image"}, {"image_url", data_url(images[i])}});
    }
    body["instructions"] = system;
    body["input"] = ordered_json::array({ordered_json{{"role", "user"}, {"content", content}}});
  } else {
    ordered_json user{{"role", "user"}};
    if (images.empty()) {
      user["content"] = text;
    } else {
      ordered_json content = ordered_json::array();
      content.push_back({{"type", "text"}, {"text", text}});
      for (std::size_t i = 0; i < images.size(); ++i) {
        content.push_back({{"type", "text"}, {"text", "第" + std::to_string(i + 1) + "张参考图片："}});
        content.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url(images[i])}}}});
      }
      user["content"] = content;
    }
    body["messages"] = ordered_json::array({ordered_json{{"role", "system"}, {"content", system}}, user});
  }
  Exchange reply;
  try {
    reply = send(env, endpoint(settings.url, responses ? "/responses" : "/chat/completions"), settings.provider == "custom",
                 "POST",
                 {"Content-Type: application/json", "Authorization: Bearer " + key, std::string(kUserAgent)},
                 body.dump(-1, ' ', false, ordered_json::error_handler_t::replace), timeout, kReplyCap);
  } catch (const ValidationError&) {
    throw;
  } catch (const std::exception&) {
    throw ValidationError(std::string(kCallFailed));
  }
  if (reply.status < 200 || reply.status >= 300) {
    throw ValidationError(call_status_message(reply.status, !images.empty(), settings.model, reply.body));
  }
  const json parsed = read_json(reply.body);
  if (parsed.is_discarded() || !parsed.is_object()) throw ValidationError(std::string(kCallFailed));
  const std::string answer = trim_text(answer_text(parsed, responses));
  if (answer.empty()) throw ValidationError("服务没有返回有效提示词，请检查模型设置。");
  return answer;
}

}  // namespace quorvel::backend::prompt
