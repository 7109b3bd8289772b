#include "shell/exit_flow.h"


#include <cstdlib>
#include <thread>

#include "common/file_text.h"
#include "common/json_read.h"
#include "common/launch_contract.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/quit_signals.h"
#include "shell/app.h"
#include "shell/backend_child.h"
#include "shell/desktop_settings.h"
#include "platform/loopback_http.h"

namespace quorvel::shell {

namespace {

// The app the quit signals go to while it runs.
std::atomic<ShellApp*> g_signal_app{nullptr};

template <typename F>
void detached(F body) {
  std::thread([body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
    }
  }).detach();
}

// Ends the process after `after`, whatever the other threads are doing.
void arm_watchdog(std::chrono::milliseconds after, std::function<void()> end) {
  std::thread([after, end = std::move(end)] {
    std::this_thread::sleep_for(after);
    end();
  }).detach();
}

// How a watchdog ends the process: the web views' helper processes first, since a page stuck
// in a script would otherwise keep its process spinning after ours is gone.
std::function<void()> ending(ShellApp& app) {
  return [end = app.end_process()] {
    end_web_view_processes();
    end();
  };
}

// Runs one of the program's own modes with a time limit; its whole process group goes at the limit.
platform::RunResult run_own_mode(ShellApp& app, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.argv = {app.state().exe_path.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.new_process_group = true;
  // The helper modes read the ports from the launch contract; these are the shell's current ones.
  options.env_set[kEnvPort] = std::to_string(app.state().backend_port.load());
  options.env_set[kEnvComfyPort] = std::to_string(app.state().comfy_port);
  return platform::run(std::move(options), kHelperLimit);
}

// A backend left by an earlier run may still serve the port: stop it through the recovery helper.
void stop_reused_backend(ShellApp& app) {
  const std::uint16_t port = app.state().backend_port.load();
  if (!platform::tcp_probe("127.0.0.1", port, kPortProbe)) return;
  const platform::LoopbackResponse reply = platform::loopback_http(port, {"GET", "/api/desktop-info", {{"Accept", "application/json"}}, {}}, kIdentityWait);
  if (reply.status != 200) return;
  const auto info = read_json(reply.body);
  if (!info.is_object() || info.value("app", "") != "quorvel") return;
  // The helper answers one line {ok, result | error}; "stop" takes the identity "inspect" found.
  const auto inspect = run_own_mode(app, {"--backend-recovery", "inspect"});
  const auto found = read_json(trim_text(inspect.out));
  if (inspect.timed_out || !found.is_object() || found.value("ok", false) != true || !found.contains("result")) return;
  const auto stop = run_own_mode(app, {"--backend-recovery", "stop", found["result"].dump()});
  const auto stopped = read_json(trim_text(stop.out));
  if (stop.timed_out || !stopped.is_object() || stopped.value("ok", false) != true) {
    const std::string reason = stop.timed_out ? std::string("timed out")
                               : stopped.is_object() && stopped.contains("error") && stopped["error"].is_string()
                                   ? stopped["error"].get<std::string>()
                                   : trim_text(stop.out + stop.err);
    app.log("Stop reused backend on quit: " + reason);
  }
}

void confirmation(ShellApp& app) {
  SharedState& st = app.state();
  WindowLayer& windows = app.windows();
  if (!app.pause(kConfirmStartDelay)) return;
  if (st.quitting || !windows.has_window("main")) return;
  // Each close asks anew, also while the page's dialog is open: only the page's answer to this
  // request counts, so a page that froze after an earlier answer gets the native question.
  const std::uint64_t request = ++st.exit_dialog_request;
  st.exit_dialog_ack = false;
  if (windows.eval("main", open_exit_dialog_script(request))) {
    const auto until = std::chrono::steady_clock::now() + kExitDialogAckWait;
    while (std::chrono::steady_clock::now() < until) {
      if (st.exit_dialog_ack || st.quitting) return;
      if (!app.pause(kExitDialogAckPoll)) return;
    }
    if (st.exit_dialog_ack) return;
  }
  if (st.quitting) return;
  app.log("In-window exit dialog did not respond, falling back to native prompt");
  const bool confirmed = windows.confirm(
      {"main", "要离开羽澄吗？", "退出软件将同时关闭本地后台与 ComfyUI 服务。", "退出软件", "取消"});
  if (confirmed) quit_application(app, true);
}

}  // namespace

std::string open_exit_dialog_script(std::uint64_t request) {
  const std::string n = std::to_string(request);
  return "window.__quorvelOpenExitDialog&&window.__quorvelOpenExitDialog(" + n + ")";
}

void arm_exit_budget(ShellApp& app) {
  if (app.claim_exit_budget()) arm_watchdog(app.exit_budget(), ending(app));
}

void start_exit_confirmation(ShellApp& app) {
  app.spawn([&app] { confirmation(app); });
}

void quit_application(ShellApp& app, bool force) {
  SharedState& st = app.state();
  if (st.quitting.exchange(true)) return;
  WindowLayer& windows = app.windows();
  // A quit signal armed the limit when it came; any other quit starts it here.
  arm_exit_budget(app);
  app.log("Quitting application (" + windows.framework_text() + ")");
  windows.hide("splash");
  windows.hide("main");
  if (force) {
    try {
      if (auto error = app.engine_shutdown()(app, true)) app.log("Quit ComfyUI cleanup: " + error->message);
    } catch (const std::exception& e) {
      app.log(std::string("Quit ComfyUI cleanup: ") + e.what());
    }
  }
  const bool stopped = stop_backend_child(st, force ? kForcedStopGrace : kStopGrace);
  if (!stopped) {
    try {
      stop_reused_backend(app);
    } catch (...) {
    }
  }
  windows.destroy("splash");
  windows.destroy("main");
  end_web_view_processes();
  arm_watchdog(kFinalWatchdog, ending(app));
  windows.exit(0);
}

void register_exit_commands(ShellApp& app, Dispatcher& dispatcher) {
  dispatcher.set("desktop_exit_opened", [&app](const PageCall& call, const PageReply& reply) {
    SharedState& st = app.state();
    const auto request = call.args.find("request");
    if (request != call.args.end() && request->is_number_unsigned() && request->get<std::uint64_t>() == st.exit_dialog_request) {
      st.exit_dialog_ack = true;
      app.log("Exit dialog shown");
    }
    reply(true, nullptr);
  });
  dispatcher.set("desktop_exit_choice", [&app](const PageCall& call, const PageReply& reply) {
    SharedState& st = app.state();
    if (st.exit_in_progress.exchange(true)) return reply(true, {{"ok", false}});
    const nlohmann::json choice = call.args.value("choice", nlohmann::json::object());
    const std::string action = choice.is_object() ? choice.value("action", "") : "";
    const bool force = choice.is_object() && choice.value("force", false);
    app.log("Exit dialog choice: action=" + action + " force=" + (force ? "true" : "false"));
    if (action == "cancel" || action == "minimize") {
      st.exit_in_progress = false;
      if (action == "minimize") {
        app.windows().minimize("main");
      } else {
        app.windows().focus("main");
      }
      return reply(true, {{"ok", true}});
    }
    if (action != "exit") {
      st.exit_in_progress = false;
      return reply(true, {{"ok", false}});
    }
    std::optional<ShellError> error;
    try {
      error = app.engine_shutdown()(app, force);
    } catch (...) {
      error = command_error_from_message("暂时无法退出，请稍后重试。");
    }
    if (error) {
      st.exit_in_progress = false;
      const bool can_force = !error->jobs_running && error->message.find("还有生成任务") == std::string::npos;
      return reply(true, {{"ok", false}, {"error", error->message}, {"canForce", can_force}});
    }
    app.spawn([&app] {
      if (app.pause(kExitQuitDelay)) quit_application(app, false);
    });
    reply(true, {{"ok", true}});
  });
}

void block_quit_signals() { platform::catch_quit_signals(); }

void set_quit_signal_target(ShellApp* app) { g_signal_app = app; }

void start_quit_signal_thread() {
  detached([] {
    while (const auto signal = platform::wait_for_quit_signal()) {
      ShellApp* target = g_signal_app.load();
      // No shell to stop (before it exists or after it went): end as the signal would have.
      if (!target) std::_Exit(signal->exit_code);
      quit_on_signal(*target, signal->name);
    }
  });
}

void quit_on_signal(ShellApp& app, const std::string& name) {
  if (app.state().quitting) return;
  // The signal decides the exit: its limit counts from here, the engine's close included.
  arm_exit_budget(app);
  app.log("Received " + name + ", exiting");
  // The same road as the user choosing "exit"; a signal ends the program even when the engine refuses.
  app.spawn([&app] {
    try {
      if (auto error = app.engine_shutdown()(app, false)) app.log("Signal exit engine close: " + error->message);
    } catch (...) {
    }
    quit_application(app, false);
  });
}

}  // namespace quorvel::shell
