#include "shell/launcher/launcher_wiring.h"

#include <memory>

#include "shell/app.h"
#include "shell/launcher/apply_update.h"
#include "shell/launcher/engine_shutdown.h"
#include "shell/launcher/launcher_commands.h"
#include "shell/launcher/launcher_host.h"

namespace quorvel::shell {

namespace {

// The launcher commands the launcher module answers (boot stage and configuration are the windows').
constexpr const char* kLauncherCommands[] = {"launcher_hardware", "launcher_choose",
                                             "launcher_start",    "launcher_prepare",
                                             "launcher_resolve_conflict", "launcher_driver",
                                             "launcher_logs"};

}  // namespace

void register_launcher_commands(ShellApp& app, Dispatcher& dispatcher) {
  auto host = std::make_shared<WindowLauncherHost>(app.windows());
  auto launcher = std::make_shared<Launcher>(app.shared_state(), *host);
  for (const char* name : kLauncherCommands) {
    dispatcher.set(name, [host, launcher, name](const PageCall& call, const PageReply& reply) {
      const auto settled = launcher->handle(name, call.args);
      const LauncherCommandReply r = settled ? *settled : launcher_worker_lost_reply(name);
      reply(r.ok, r.value);
    });
  }
  dispatcher.set("app_apply_update", [&app, host](const PageCall&, const PageReply& reply) {
    LauncherCommandReply r;
    try {
      r = app_apply_update(app.shared_state(), *host);
    } catch (...) {
      r = {false, "准备更新文件失败，请稍后重试。"};
    }
    reply(r.ok, r.value);
  });
  app.set_engine_shutdown(
      [](ShellApp& shell_app, bool force) { return close_comfyui_for_exit(shell_app.state(), force); });
}

}  // namespace quorvel::shell
