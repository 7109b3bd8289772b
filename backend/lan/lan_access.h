// The local-network access module: the stored switch and code, device sessions, login
// limits, the second listener and what the settings page is shown.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/lan/rules.h"
#include "backend/lan/store.h"

namespace quorvel::backend {
class Router;
}

namespace quorvel::backend::lan {

class LanServer;

inline constexpr int kMaxFailures = 8;
inline constexpr double kFailureWindowSeconds = 300;
inline constexpr std::size_t kMaxTrackedAddresses = 4096;

inline constexpr std::string_view kNotEnabled = "局域网访问未开启";
inline constexpr std::string_view kTooManyAttempts = "尝试次数过多，请 5 分钟后再试";
inline constexpr std::string_view kWrongCode = "访问码不正确";

// How a login ended: a token, or a refusal (403) or validation error (400) with its message.
struct LoginResult {
  std::optional<std::string> token;
  int status = 200;
  std::string error;
};

class LanAccess {
 public:
  // Epoch seconds; tests pass their own clock.
  using Clock = std::function<double()>;
  // The adapters' addresses; tests pass their own list.
  using AdapterSource = std::function<std::vector<platform::AdapterAddress>()>;

  explicit LanAccess(std::filesystem::path config_file, Clock clock = {}, AdapterSource adapters = {});
  ~LanAccess();
  LanAccess(const LanAccess&) = delete;
  LanAccess& operator=(const LanAccess&) = delete;

  LanAccessConfig read_config() const;
  // The settings page's state (`lan_client` is added by the route).
  nlohmann::ordered_json public_state();
  // Switches on or off and/or makes a new code; with `handler`, switching on starts the
  // listener (a start failure throws ValidationError with its text; the file stays on).
  nlohmann::ordered_json update(std::optional<bool> enabled, bool regenerate, const Router* handler);
  // Adds the firewall rule where there is one to add; here it answers the state.
  nlohmann::ordered_json allow_firewall(std::optional<int> port);
  bool session_valid(std::string_view cookie_header) const;
  LoginResult login(const std::string& client, const nlohmann::json& code);
  // Starts the listener unless it runs; throws ValidationError with the start error.
  void start(const Router& handler);
  void stop();
  // At launch: starts the listener when the stored switch is on; a failure is printed.
  void autostart(const Router& handler);
  std::vector<LanAddress> addresses() const;
  std::vector<platform::AdapterAddress> adapters() const { return adapters_(); }
  // Whether a firewall blocks the port; on this platform nothing does.
  bool firewall_status(int port) const;

 private:
  long long now_seconds() const;
  nlohmann::ordered_json state_locked();
  bool too_many_failures(const std::string& client, double now);
  void record_failure(const std::string& client, double now);

  ConfigFile file_;
  Clock clock_;
  AdapterSource adapters_;
  mutable std::recursive_mutex lock_;
  std::unique_ptr<LanServer> server_;
  std::string last_error_;
  std::map<std::string, std::vector<double>> failures_;
};

}  // namespace quorvel::backend::lan
