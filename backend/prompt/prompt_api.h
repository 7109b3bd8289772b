// The prompt assistant's online provider: the preset table, the settings file `prompt-api.json`
// (keys protected for the current user), the provider address check, the model list, the
// connection test and the provider call itself (chat-completions or responses protocol).
// Keys never leave this module: no reply, log line or error text carries one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/net/address_policy.h"
#include "platform/secrets.h"

namespace quorvel::backend::prompt {

using Resolver = std::function<std::vector<net::IpAddress>(const std::string& host)>;

// The largest `prompt-api.json` read: each provider's fetched model list (at most 500 names of
// 200 characters) is kept in it; a larger file is taken for damaged.
inline constexpr std::uintmax_t kProviderFileCap = std::uintmax_t{4} << 20;

// What the module needs from its surroundings; tests replace the resolver, the secrets and
// the connection seam.
struct PromptEnv {
  std::filesystem::path config_dir;
  Resolver resolve;                        // unset: the system resolver
  std::optional<platform::SecretsSource> secrets;  // unset: the current user's
  std::string extra_ca_file;               // a trust anchor added to the system store
  // Test seam: may move a checked socket to a loopback port (see net::Request::on_connect).
  std::function<std::optional<int>(const net::IpAddress&, int port)> on_connect;
};

// The module lock: the settings file, the agents file and the job table.
std::recursive_mutex& module_lock();

// The preset table (provider key → name, url, model, vision, models) in display order, with
// test replacements of the base addresses applied.
const nlohmann::ordered_json& presets();
bool is_preset(std::string_view provider);

// True for addresses a provider may not use: not globally routable (private, loopback,
// link-local, shared, reserved, multicast, unspecified, documentation...), IPv6 forms judged
// by the IPv4 address they carry.
bool ip_is_blocked(const net::IpAddress& address);
// A host written as an IPv4 address in any classic notation ("127.1", "0x7f.0.0.1",
// "2130706433", "0177.0.0.1") or as an IP literal; else nothing.
std::optional<net::IpAddress> host_ip(std::string_view host);
// The cleaned address (trimmed, no trailing slash) or ValidationError with the user's message.
std::string validate_api_url(std::string_view provider, const nlohmann::json& url, const Resolver& resolve = {});

// True for model ids that are no chat models (embeddings, speech, images, video...).
bool is_non_chat_model(std::string_view id);
// True when a provider's error text says the model takes no images.
bool says_vision_unsupported(std::string_view body);
// The chat model ids of a model-list reply, in the order of the rules (ValidationError when none).
std::vector<std::string> parse_model_list(const nlohmann::json& reply);

// The settings one call uses.
struct ProviderSettings {
  std::string provider, url, model, protocol = "chat";
  bool vision = false;
  std::string key;  // protected
};

// The reply of GET /api/prompt-settings; never holds a key.
nlohmann::ordered_json public_view(const PromptEnv& env);
// Saves a provider's settings; answers the public view. Throws ValidationError.
nlohmann::ordered_json save(const PromptEnv& env, const nlohmann::json& data);
// Fetches and stores a provider's model list: `provider`, `models`, `updated_at`.
nlohmann::ordered_json fetch_models(const PromptEnv& env, const nlohmann::json& data);
// Calls the provider once with a fixed instruction; throws ValidationError with the reason.
void test_connection(const PromptEnv& env, const nlohmann::json& data);
// True when the stored provider, key, address and model are complete.
bool configured(const PromptEnv& env);
// The stored active settings (tolerant read); nothing when the file holds none.
std::optional<ProviderSettings> stored_settings(const PromptEnv& env);

// One provider call within `timeout` (all hops and the body): the answer text, trimmed.
// `images` are JPEG bytes in order. Throws ValidationError with a Chinese message.
std::string call(const PromptEnv& env, const ProviderSettings& settings, const std::string& instruction,
                 const std::vector<std::string>& images, std::chrono::milliseconds timeout,
                 const std::string& agent_system);

// The Chinese message of a failed provider call with this HTTP status.
std::string call_status_message(long status, bool with_images, const std::string& model, std::string_view body);
// The Chinese message of a failed model-list request with this HTTP status.
std::string models_status_message(long status);

}  // namespace quorvel::backend::prompt
