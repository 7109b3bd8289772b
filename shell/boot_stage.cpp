#include "shell/boot_stage.h"

#include "shell/app.h"
#include "shell/desktop_settings.h"
#include "shell/windows.h"

namespace quorvel::shell {

namespace {

struct BootStage {
  std::string_view name;
  int progress;
  std::string_view label;
  bool ready;  // raises the ready signal
};

constexpr BootStage kStages[] = {
    {"hardware", 45, "正在检查本机设备", false},
    {"connecting", 68, "正在连接本地服务", false},
    {"onboarding", 88, "正在打开引导页", true},
    {"ready", 88, "正在打开工作台", true},
};

// What "launcher_config" answers the launcher page: of the desktop configuration view only
// `root` (a text, empty when it is none), `deviceKey` (when a text) and `needsOnboarding`, with
// the bundle `version` and `portableRuntime` added.
nlohmann::json launcher_page_config(const nlohmann::ordered_json& view, const SharedState& state) {
  // Only what the launcher page reads: the file's other members stay in the shell, however
  // large they are.
  nlohmann::json config = nlohmann::json::object();
  const auto root = view.find("root");
  config["root"] = root != view.end() && root->is_string() ? root->get<std::string>() : std::string();
  if (const auto key = view.find("deviceKey"); key != view.end() && key->is_string()) config["deviceKey"] = *key;
  config["needsOnboarding"] = view.value("needsOnboarding", true);
  config["version"] = state.bundle_version_or_default();
  config["portableRuntime"] = state.portable_root.has_value();
  return config;
}

}  // namespace

void register_boot_commands(ShellApp& app, Dispatcher& dispatcher) {
  dispatcher.set("launcher_boot_stage", [&app](const PageCall& call, const PageReply& reply) {
    const auto it = call.args.find("stage");
    const std::string stage = it != call.args.end() && it->is_string() ? it->get<std::string>() : "";
    for (const BootStage& s : kStages) {
      if (s.name != stage) continue;  // exact: another letter case is no stage
      send_splash_progress(app, s.progress, s.label);
      if (s.ready) signal_boot_ready(app.state());
    }
    reply(true, nullptr);
  });
  dispatcher.set("launcher_config", [&app](const PageCall&, const PageReply& reply) {
    reply(true, launcher_page_config(load_launcher_config(app.state()), app.state()));
  });
}

}  // namespace quorvel::shell
