#include "backend/lan/lan_access.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "backend/errors.h"
#include "backend/lan/server.h"
#include "backend/safe_message.h"
#include "common/file_text.h"
#include "common/random.h"
#include "platform/errors.h"

namespace quorvel::backend::lan {
namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

std::string new_code() {
  const auto bytes = random_bytes(kCodeLength);
  if (!bytes) throw std::runtime_error("no random bytes for the access code");
  return code_from_bytes(*bytes);
}

std::string new_token() {
  const auto bytes = random_bytes(kTokenBytes);
  if (!bytes) throw std::runtime_error("no random bytes for a session token");
  return token_from_bytes(*bytes);
}

// The ports tried in order: the stored one, 8796-8805, 18796-18815, 28796-28815, any.
std::vector<int> candidate_ports(int stored) {
  std::vector<int> ports{stored};
  const auto add_range = [&](int first, int count) {
    for (int p = first; p < first + count; ++p) {
      if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
  };
  add_range(8796, 10);
  add_range(18796, 20);
  add_range(28796, 20);
  ports.push_back(0);
  return ports;
}

}  // namespace

LanAccess::LanAccess(std::filesystem::path config_file, Clock clock, AdapterSource adapters)
    : file_(std::move(config_file)), clock_(std::move(clock)), adapters_(std::move(adapters)) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
  }
  if (!adapters_) adapters_ = [] { return platform::adapter_addresses(); };
}

LanAccess::~LanAccess() { stop(); }

long long LanAccess::now_seconds() const { return static_cast<long long>(clock_()); }

LanAccessConfig LanAccess::read_config() const { return file_.read(now_seconds()); }

std::vector<LanAddress> LanAccess::addresses() const { return shareable_addresses(adapters_()); }

bool LanAccess::firewall_status(int) const { return false; }

nlohmann::ordered_json LanAccess::state_locked() {
  const LanAccessConfig config = read_config();
  nlohmann::ordered_json addresses = nlohmann::ordered_json::array();
  for (const LanAddress& a : this->addresses()) addresses.push_back({{"interface", a.interface}, {"address", a.address}});
  const auto running = server_ ? std::optional<int>(server_->port()) : std::nullopt;
  const int port = running.value_or(config.port);
  return {
      {"enabled", config.enabled},
      {"running", running.has_value()},
      {"port", port},
      {"code", config.code},
      {"devices", config.sessions.size()},
      {"addresses", addresses},
      {"error", last_error_},
      {"firewall_blocked", config.enabled && firewall_status(port)},
  };
}

nlohmann::ordered_json LanAccess::public_state() {
  std::lock_guard guard(lock_);
  return state_locked();
}

nlohmann::ordered_json LanAccess::update(std::optional<bool> enabled, bool regenerate, const Router* handler) {
  {
    std::lock_guard guard(lock_);
    nlohmann::json raw = file_.read_strict();
    const LanAccessConfig stored = config_from_json(raw, now_seconds());
    if (regenerate || stored.code.empty()) {
      raw["code"] = new_code();
      raw["sessions"] = nlohmann::json::object();  // a new code ends every session
    }
    if (enabled) {
      raw["enabled"] = *enabled;
      if (!*enabled) raw["sessions"] = nlohmann::json::object();
    }
    if (!raw.contains("port")) raw["port"] = stored.port;
    file_.write(raw);
    if (enabled == true && handler) start(*handler);
  }
  if (enabled == false) {
    stop();
    std::lock_guard guard(lock_);
    last_error_.clear();
  }
  return public_state();
}

nlohmann::ordered_json LanAccess::allow_firewall(std::optional<int>) {
  // No firewall rule to add on this platform; the page reads the state it already shows.
  return public_state();
}

void LanAccess::start(const Router& handler) {
  std::lock_guard guard(lock_);
  if (server_) return;
  const int stored = read_config().port;
  std::string reason;
  for (const int port : candidate_ports(stored)) {
    try {
      server_ = std::make_unique<LanServer>(port);
      break;
    } catch (const std::system_error& e) {
      reason = plain_os_reason(e.code());
      if (reason.empty()) reason = "系统拒绝了监听请求";
      std::fprintf(stderr, "lan-access: cannot listen on port %d: %s\n", port,
                   platform::os_error_text(e.code()).c_str());
    }
  }
  if (!server_) {
    last_error_ = "无法使用 " + std::to_string(stored) + " 端口：" + reason;
    throw ValidationError(last_error_);
  }
  last_error_.clear();
  server_->serve(handler);
}

void LanAccess::stop() {
  std::unique_ptr<LanServer> server;
  {
    std::lock_guard guard(lock_);
    server = std::move(server_);
  }
  if (server) server->stop();  // outside the lock: the accept thread is waited for
}

void LanAccess::autostart(const Router& handler) {
  try {
    if (!read_config().enabled) return;
    if (read_config().code.empty()) update(std::nullopt, true, nullptr);
    start(handler);
  } catch (const std::exception& e) {
    std::printf("局域网访问未启动：%s\n", safe_chinese_error(e, "操作失败").c_str());
    std::fflush(stdout);
  }
}

bool LanAccess::session_valid(std::string_view cookie_header) const {
  const auto token = session_token(cookie_header);
  if (!token || token->size() > kMaxTokenLength) return false;
  return read_config().sessions.count(sha256_hex(*token)) > 0;
}

bool LanAccess::too_many_failures(const std::string& client, double now) {
  const auto it = failures_.find(client);
  if (it == failures_.end()) return false;
  std::erase_if(it->second, [&](double t) { return now - t >= kFailureWindowSeconds; });
  if (it->second.empty()) {
    failures_.erase(it);
    return false;
  }
  return it->second.size() >= static_cast<std::size_t>(kMaxFailures);
}

void LanAccess::record_failure(const std::string& client, double now) {
  if (!failures_.count(client) && failures_.size() >= kMaxTrackedAddresses) {
    // Forget expired records first; when all are live, the address whose last failure is
    // oldest goes, so the table stays bounded whatever the number of addresses.
    std::erase_if(failures_, [&](const auto& entry) {
      return entry.second.empty() || now - entry.second.back() >= kFailureWindowSeconds;
    });
    if (failures_.size() >= kMaxTrackedAddresses) {
      const auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
        return a.second.back() < b.second.back();
      });
      failures_.erase(oldest);
    }
  }
  failures_[client].push_back(now);
}

LoginResult LanAccess::login(const std::string& client, const nlohmann::json& code) {
  std::lock_guard guard(lock_);
  const double now = clock_();
  if (too_many_failures(client, now)) return {std::nullopt, 403, std::string(kTooManyAttempts)};
  const LanAccessConfig config = read_config();
  if (!config.enabled || config.code.empty()) return {std::nullopt, 403, std::string(kNotEnabled)};
  // Both sides are hashed first, so the comparison takes the same time whatever was typed.
  const auto typed = digest(code.is_string() ? normalize_code(code.get<std::string>()) : std::string());
  const auto expected = digest(config.code);
  if (!code.is_string() || CRYPTO_memcmp(typed.data(), expected.data(), typed.size()) != 0) {
    record_failure(client, now);
    return {std::nullopt, 403, std::string(kWrongCode)};
  }
  failures_.erase(client);
  const std::string token = new_token();
  try {
    nlohmann::json raw = file_.read_strict();
    const long long now_s = static_cast<long long>(now);
    std::vector<std::pair<std::string, long long>> sessions;
    sessions.emplace_back(sha256_hex(token), now_s + kSessionSeconds);
    for (const auto& entry : live_sessions(raw, now_s)) sessions.push_back(entry);
    // The newest stays first among equal expiries.
    std::stable_sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sessions.size() > kMaxSessions) sessions.resize(kMaxSessions);
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [hash, expiry] : sessions) kept[hash] = expiry;
    raw["sessions"] = kept;
    file_.write(raw);
  } catch (const ValidationError& e) {
    return {std::nullopt, 400, safe_chinese_error(e, "请求内容无效")};
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lan-access: cannot store a session: %s\n", e.what());
    return {std::nullopt, 500, "操作失败"};
  }
  return {token, 200, {}};
}

}  // namespace quorvel::backend::lan
