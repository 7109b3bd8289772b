/*
 * Holds the bodies of the shell's utility commands and the helpers they use.
 * register_utility_commands binds each command name on the dispatcher to a lambda. Each lambda
 * validates the page's arguments and then calls the picker, the backend settings request, the
 * opener, the firewall step or the window layer's clipboard read. Every path answers through the
 * PageReply exactly once, with the page-facing failure texts. allow_lan_firewall reads ufw's
 * configuration and runs ufw through an elevation tool, so tests can point it at their own files
 * and programs. firewall_port_text widens any port inside the local-network range to that whole
 * range.
 */
#include "shell/utility_commands.h"

#include <fstream>
#include <thread>

#include "common/file_text.h"
#include "common/text.h"
#include "platform/folder_picker.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "shell/app.h"
#include "shell/backend_child.h"
#include "shell/exit_flow.h"
#include "shell/launcher/backend_request.h"
#include "shell/page_rules.h"
#include "shell/self_update.h"

namespace quorvel::shell {
namespace fs = std::filesystem;

namespace {

// Inclusive bounds of the local-network listener's port range.
constexpr std::uint16_t kLanRangeFirst = 8796;
constexpr std::uint16_t kLanRangeLast = 8805;
constexpr int kElevationDismissed = 126;  // pkexec: the user dismissed the authorisation dialog

// The first line starting with "ENABLED=" decides, case-insensitively and ignoring spaces around
// the value: "ENABLED=YES" counts as active. A missing file or a file with no such line counts as
// inactive.
bool ufw_active(const fs::path& conf) {
  std::ifstream in(conf);
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim_text(line);
    // The offset 8 is the length of "ENABLED=", so only the value is compared.
    if (t.rfind("ENABLED=", 0) == 0) return lower_ascii(trim_text(t.substr(8))) == "yes";
  }
  return false;
}

void choose_folder(const PageCall& call, const PageReply& reply) {
  std::optional<fs::path> start;
  // A defaultPath is used only when it is absolute and exists. Otherwise the picker opens with no
  // start folder.
  if (auto it = call.args.find("defaultPath"); it != call.args.end() && it->is_string()) {
    const fs::path p(trim_text(it->get<std::string>()));
    std::error_code ec;
    if (!p.empty() && p.is_absolute() && fs::exists(p, ec)) start = p;
  }
  const platform::FolderPick pick = platform::pick_folder(start, kFolderPickWait);
  switch (pick.outcome) {
    case platform::FolderPick::Outcome::Chosen: return reply(true, pick.path);
    // Cancelling and timing out both succeed with null, so the page sees them as "nothing chosen"
    // rather than an error.
    case platform::FolderPick::Outcome::Cancelled: return reply(true, nullptr);
    case platform::FolderPick::Outcome::TimedOut: return reply(true, nullptr);
    default: return reply(false, std::string("无法打开文件夹选择窗口"));
  }
}

void open_models_folder(ShellApp& app, const PageReply& reply) {
  // The models folder is read from the backend's current settings at "settings.models_dir". A
  // failed request passes its message straight to the page.
  const Outcome<nlohmann::json> answer = backend_request(app.state().backend_port.load(), "/api/settings", std::nullopt, kSettingsWait);
  if (const auto* error = std::get_if<ShellError>(&answer)) return reply(false, error->message);
  const auto& doc = std::get<nlohmann::json>(answer);
  std::string dir;
  if (doc.is_object() && doc.contains("settings") && doc["settings"].is_object()) {
    const auto& s = doc["settings"];
    if (auto it = s.find("models_dir"); it != s.end() && it->is_string()) dir = it->get<std::string>();
  }
  std::error_code ec;
  // The folder must be absolute and exist as a directory before the opener is asked to open it.
  if (dir.empty() || !fs::path(dir).is_absolute() || !fs::is_directory(dir, ec))
    return reply(false, std::string("模型文件夹不存在，请在文件位置中检查。"));
  if (const std::error_code open = platform::open_with_default_handler(dir))
    return reply(false, "无法打开模型文件夹：" + open.message());
  reply(true, true);
}

// The reply to a page's read of the clipboard for a paste: {picture, text, error} with the
// picture as a PNG data address (null when none came), the clipboard's text (null when it
// holds none) and why its picture could not be taken (null when nothing went wrong); a failure
// in the page's words when nothing was read.
std::pair<bool, nlohmann::json> clipboard_paste_reply(const ClipboardPaste& paste) {
  using Outcome = ClipboardPaste::Outcome;
  // Both of these outcomes fail the call outright. The other outcomes reach the page as a
  // successful answer.
  if (paste.outcome == Outcome::NoPaste) return {false, std::string(kRefusedText)};
  if (paste.outcome == Outcome::TimedOut) return {false, std::string("读取剪贴板超时，请重试")};
  // All three keys are always present, so the page can test each one for null.
  nlohmann::json answer{{"picture", nullptr}, {"text", nullptr}, {"error", nullptr}};
  // The text is kept even when the picture failed, so a paste can still fall back to text.
  if (paste.text) answer["text"] = *paste.text;
  switch (paste.outcome) {
    case Outcome::Picture:
      answer["picture"] = "data:image/png;base64," +
                          to_base64({reinterpret_cast<const char*>(paste.png.data()), paste.png.size()});
      break;
    case Outcome::TooLarge: answer["error"] = "图片超过 18 MB"; break;
    case Outcome::TooManyPixels: answer["error"] = "图片超过 2000 万像素"; break;
    case Outcome::Unreadable: answer["error"] = "无法读取剪贴板中的图片"; break;
    case Outcome::Incomplete: answer["error"] = "剪贴板中的图片不完整，请重新复制"; break;
    default: break;
  }
  return {true, std::move(answer)};
}

}  // namespace

// Port 8800 gives "8796-8805", and port 8080 gives "8080".
std::string firewall_port_text(std::uint16_t port) {
  if (port >= kLanRangeFirst && port <= kLanRangeLast)
    return std::to_string(kLanRangeFirst) + "-" + std::to_string(kLanRangeLast);
  return std::to_string(port);
}

std::optional<std::string> allow_lan_firewall(const std::string& port_text, const FirewallTools& tools,
                                              const std::function<void(const std::string&)>& note) {
  // Only digits and hyphens are accepted, and this check runs before the text reaches the argument
  // list.
  if (port_text.empty() || port_text.find_first_not_of("0123456789-") != std::string::npos) return "端口号无效";
  if (!ufw_active(tools.ufw_conf)) {
    note("No active firewall (ufw) found; nothing to add for port " + port_text);
    return std::nullopt;
  }
  std::string ufw_ports = port_text;
  // ufw writes ranges with a colon: "8796-8805" becomes "8796:8805/tcp".
  for (char& c : ufw_ports) {
    if (c == '-') c = ':';
  }
  platform::SpawnOptions options;
  options.argv = {tools.elevate, tools.ufw, "allow", ufw_ports + "/tcp"};
  const platform::RunResult run = platform::run(std::move(options), kFirewallWait);
  // A spawn error means the elevation tool could not start at all, which is different from a run
  // that failed.
  if (run.spawn_error) {
    return "无法唤起系统管理员授权窗口（错误码 " + std::to_string(run.spawn_error.value()) + "），请手动在系统防火墙中放行端口";
  }
  if (run.timed_out) return "防火墙授权超时，请重试";
  if (run.exit_code == kElevationDismissed) return "未完成防火墙授权，请在弹出的系统窗口中点击“是”";
  // Any other non-zero exit logs ufw's combined output and gives the page a generic failure.
  if (run.exit_code != 0) {
    note("Firewall rule failed: " + trim_text(run.out + run.err));
    return "添加防火墙规则失败，请重试或手动在系统防火墙中放行端口";
  }
  note("Firewall rule added for port " + port_text);
  return std::nullopt;
}

void register_utility_commands(ShellApp& app, Dispatcher& dispatcher) {
  // Only the outcomes that leave the paste unread are logged. The reply itself is built by
  // clipboard_paste_reply, whatever the outcome.
  dispatcher.set("desktop_clipboard_paste", [&app](const PageCall& call, const PageReply& reply) {
    app.windows().clipboard_paste(call.window, [&app, reply](ClipboardPaste paste) {
      const char* unread = nullptr;
      switch (paste.outcome) {
        case ClipboardPaste::Outcome::Unreadable: unread = "its picture is unreadable"; break;
        case ClipboardPaste::Outcome::Incomplete: unread = "its picture came cut short"; break;
        case ClipboardPaste::Outcome::TimedOut: unread = "its owner did not answer in time"; break;
        case ClipboardPaste::Outcome::NoPaste: unread = "no paste key just before"; break;
        default: break;
      }
      if (unread) app.log(std::string("Clipboard not read for a paste: ") + unread);
      auto [ok, value] = clipboard_paste_reply(paste);
      reply(ok, std::move(value));
    });
  });
  dispatcher.set("settings_choose_folder", [](const PageCall& call, const PageReply& reply) { choose_folder(call, reply); });
  dispatcher.set("settings_open_models_folder", [&app](const PageCall&, const PageReply& reply) {
    try {
      open_models_folder(app, reply);
    } catch (...) {
      reply(false, std::string("无法打开模型文件夹"));
    }
  });
  dispatcher.set("settings_open_external_url", [&app](const PageCall& call, const PageReply& reply) {
    const auto it = call.args.find("url");
    const std::string url = it != call.args.end() && it->is_string() ? trim_text(it->get<std::string>()) : "";
    // Only addresses that is_external_link accepts for the current comfy_port are opened.
    if (!is_external_link(url, app.state().comfy_port)) return reply(false, std::string("不支持打开此链接"));
    if (auto error = open_external(url)) return reply(false, *error);
    reply(true, true);
  });
  dispatcher.set("settings_allow_lan_firewall", [&app](const PageCall& call, const PageReply& reply) {
    // A missing or null port falls back to the default, which lies inside the local-network range.
    std::uint16_t port = kLanDefaultPort;
    if (auto it = call.args.find("port"); it != call.args.end() && !it->is_null()) {
      // Negative, fractional and non-numeric ports all fail the unsigned check, before the value
      // is cast to 16 bits.
      if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535) return reply(false, std::string("端口号无效"));
      port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    }
    // Ports below 1024, zero included, are refused.
    if (port < 1024) return reply(false, std::string("端口号无效"));
    try {
      auto error = allow_lan_firewall(firewall_port_text(port), FirewallTools{}, [&app](const std::string& line) { app.log(line); });
      if (error) return reply(false, *error);
      reply(true, true);
    } catch (...) {
      reply(false, std::string("无法完成防火墙设置，请重试"));
    }
  });
}

}  // namespace quorvel::shell
