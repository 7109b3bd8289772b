// The desktop utility commands pages reach through the shell: folder picker, models
// folder, external links, the local-network firewall rule, applying a staged update and
// the clipboard's picture and text for a paste.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "shell/dispatcher.h"

namespace quorvel::shell {

class ShellApp;

inline constexpr std::uint16_t kLanDefaultPort = 8796;
inline constexpr std::chrono::milliseconds kSettingsWait{10000};
inline constexpr std::chrono::milliseconds kFirewallWait{60000};
inline constexpr std::chrono::hours kFolderPickWait{1};

// The firewall rule's port text: the local-network listener's range for a port inside it,
// else the port itself.
std::string firewall_port_text(std::uint16_t port);

// Where the firewall step looks (tests point it elsewhere).
struct FirewallTools {
  std::filesystem::path ufw_conf = "/etc/ufw/ufw.conf";
  std::string elevate = "pkexec";
  std::string ufw = "ufw";
};

// Adds the allow rule for the port text when ufw is active; nothing (true) when no active
// firewall needs one. Returns a Chinese failure text or nothing on success; `note` gets log lines.
std::optional<std::string> allow_lan_firewall(const std::string& port_text, const FirewallTools& tools,
                                              const std::function<void(const std::string&)>& note);

// Gives the utility commands their bodies.
void register_utility_commands(ShellApp& app, Dispatcher& dispatcher);

}  // namespace quorvel::shell
