/*
 * Routes page calls to registered command bodies under a fixed policy table. kCommands gives each
 * command its run mode, the caller group allowed to use it and the reply a refused caller gets,
 * and kArgs lists arguments to check before a command runs. Bodies are registered with set and
 * shared between threads under mutex_. dispatch checks in order that the command is known and
 * registered, that its arguments decode and that the caller is in its group, then runs the body
 * inline or on a detached thread.
 */
#include "shell/dispatcher.h"

#include <thread>

#include "shell/page_rules.h"

namespace quorvel::shell {

namespace {

// What a refused caller gets.
enum class Refusal { Null, EmptyObject, Failure, NotOk, NotOkWithError };

// A refused page gets null, {}, a failure carrying kRefusedText, {"ok": false}, or that object
// with the text as "error".
struct CommandSpec {
  std::string_view name;
  RunMode mode;
  CallerGroup callers;
  Refusal refusal;
};

// In the order the dispatcher matches names.
constexpr CommandSpec kCommands[] = {
    {"launcher_boot_stage", RunMode::Inline, CallerGroup::LauncherPage, Refusal::Null},
    {"launcher_config", RunMode::Inline, CallerGroup::LauncherPage, Refusal::EmptyObject},
    {"launcher_hardware", RunMode::Async, CallerGroup::LauncherPage, Refusal::Failure},
    {"launcher_driver", RunMode::Inline, CallerGroup::LauncherPage, Refusal::Null},
    {"launcher_logs", RunMode::Inline, CallerGroup::LauncherPage, Refusal::Null},
    {"launcher_choose", RunMode::Async, CallerGroup::LauncherPage, Refusal::Null},
    {"launcher_start", RunMode::Async, CallerGroup::LauncherPage, Refusal::NotOkWithError},
    {"launcher_prepare", RunMode::Async, CallerGroup::LauncherPage, Refusal::NotOkWithError},
    {"launcher_resolve_conflict", RunMode::Async, CallerGroup::LauncherPage, Refusal::NotOkWithError},
    {"settings_open_models_folder", RunMode::Async, CallerGroup::BackendPage, Refusal::Failure},
    {"settings_choose_folder", RunMode::Async, CallerGroup::AnyShellPage, Refusal::Failure},
    {"settings_open_external_url", RunMode::Inline, CallerGroup::AnyShellPage, Refusal::Failure},
    {"settings_allow_lan_firewall", RunMode::Async, CallerGroup::BackendPage, Refusal::Failure},
    {"app_apply_update", RunMode::Async, CallerGroup::BackendPage, Refusal::Failure},
    {"desktop_exit_opened", RunMode::Inline, CallerGroup::AnyShellPage, Refusal::Null},
    {"desktop_exit_choice", RunMode::Async, CallerGroup::AnyShellPage, Refusal::NotOk},
    // Starts the read and returns; the clipboard answers on the UI thread.
    {"desktop_clipboard_paste", RunMode::Inline, CallerGroup::BackendPage, Refusal::Failure},
};

// The arguments a command takes, decoded by name before the command runs.
enum class Arg { Text, ExitChoice };
struct ArgSpec {
  std::string_view command;
  std::string_view name;
  Arg kind;
};
constexpr ArgSpec kArgs[] = {
    {"launcher_boot_stage", "stage", Arg::Text},
    {"settings_open_external_url", "url", Arg::Text},
    {"desktop_exit_choice", "choice", Arg::ExitChoice},
};

// Why `value` is not an argument of kind `kind`; nothing when it is.
std::optional<std::string> arg_problem(Arg kind, const nlohmann::json* value) {
  // A JSON null counts the same as a missing key.
  const bool absent = value == nullptr || value->is_null();
  switch (kind) {
    case Arg::Text:
      if (absent) return "missing required key";
      return value->is_string() ? std::nullopt : std::optional<std::string>("expected a string");
    case Arg::ExitChoice: {
      if (absent) return "missing required key";
      if (!value->is_object()) return "expected an object";
      const auto action = value->find("action");
      if (action == value->end() || !action->is_string()) return "expected `action` as a string";
      const auto force = value->find("force");
      // Both fields are required, so {"action": "quit"} without force is refused.
      if (force == value->end() || !force->is_boolean()) return "expected `force` as a boolean";
      return std::nullopt;
    }
  }
  return "unknown argument";
}

const CommandSpec* find_spec(std::string_view name) {
  for (const CommandSpec& spec : kCommands) {
    // This is a linear scan, and the first entry with that name wins.
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

std::pair<bool, nlohmann::json> refusal_reply(Refusal refusal) {
  switch (refusal) {
    case Refusal::Null: return {true, nullptr};
    case Refusal::EmptyObject: return {true, nlohmann::json::object()};
    case Refusal::Failure: return {false, std::string(kRefusedText)};
    case Refusal::NotOk: return {true, {{"ok", false}}};
    case Refusal::NotOkWithError: return {true, {{"ok", false}, {"error", std::string(kRefusedText)}}};
  }
  return {false, std::string(kRefusedText)};
}

}  // namespace

ShellError command_error_from_message(std::string message) { return ShellError{std::move(message), false, false}; }

bool is_trusted_caller(const SharedState& state, const std::string& window, const std::string& page_url,
                       bool launcher_only) {
  // Only the main window with a non-empty page URL passes. Launcher pages pass at once; other
  // pages pass only when launcher_only is false and the URL is the backend's at the port currently
  // stored.
  if (window != "main" || page_url.empty()) return false;
  if (is_launcher_page(page_url)) return true;
  if (launcher_only) return false;
  return is_backend_url(state.backend_port.load(), page_url);
}

bool caller_in_group(const SharedState& state, const PageCall& call, CallerGroup group) {
  switch (group) {
    case CallerGroup::LauncherPage: return is_trusted_caller(state, call.window, call.page.url, true);
    case CallerGroup::AnyShellPage: return is_trusted_caller(state, call.window, call.page.url, false);
    case CallerGroup::BackendPage:
      // Backend pages are the passing callers that are not launcher pages, so the launcher cannot
      // call backend-only commands.
      return is_trusted_caller(state, call.window, call.page.url, false) &&
             !is_trusted_caller(state, call.window, call.page.url, true);
  }
  return false;
}

std::optional<std::string> argument_error(const PageCall& call) {
  for (const ArgSpec& arg : kArgs) {
    if (arg.command != call.command) continue;
    // When args is not an object, every declared argument reads as missing. For example,
    // desktop_exit_choice with {"choice": {"action": "quit"}} gets "invalid args `choice` for
    // command `desktop_exit_choice`: expected `force` as a boolean".
    const auto it = call.args.is_object() ? call.args.find(arg.name) : call.args.end();
    const nlohmann::json* value = call.args.is_object() && it != call.args.end() ? &*it : nullptr;
    if (auto problem = arg_problem(arg.kind, value))
      return "invalid args `" + std::string(arg.name) + "` for command `" + call.command + "`: " + *problem;
  }
  return std::nullopt;
}

std::optional<std::pair<bool, nlohmann::json>> refusal_for(std::string_view command) {
  const CommandSpec* spec = find_spec(command);
  // Unknown commands have no refusal shape, so this gives nothing for them.
  if (!spec) return std::nullopt;
  return refusal_reply(spec->refusal);
}

bool Dispatcher::set(std::string_view command, CommandBody body) {
  // Only names in kCommands can be registered; registering a name again replaces the earlier body.
  if (!find_spec(command)) return false;
  std::lock_guard lock(mutex_);
  bodies_[std::string(command)] = std::move(body);
  return true;
}

bool Dispatcher::dispatch(const PageCall& call, const PageReply& reply) {
  const CommandSpec* spec = find_spec(call.command);
  // An unknown command, or one with no registered body, returns false without replying.
  if (!spec) return false;
  CommandBody body;
  {
    std::lock_guard lock(mutex_);
    const auto it = bodies_.find(call.command);
    if (it == bodies_.end()) return false;
    // The body is copied out so the lock is not held while it runs, and a later set does not
    // affect this call.
    body = it->second;
  }
  // Arguments that do not decode never reach the command (nor its caller check).
  if (auto problem = argument_error(call)) {
    reply(false, *problem);
    return true;
  }
  // Checked before anything runs; a refusal writes no log line.
  if (!caller_in_group(state_, call, spec->callers)) {
    auto [ok, value] = refusal_reply(spec->refusal);
    reply(ok, std::move(value));
    return true;
  }
  if (spec->mode == RunMode::Inline) {
    // Inline bodies run on the calling thread, and any exception they throw reaches the caller of
    // dispatch.
    body(call, reply);
    return true;
  }
  // The thread gets its own copies of body, call and reply because it outlives this frame once
  // detached. Any exception becomes a failure reply starting with 操作失败.
  std::thread([body = std::move(body), call, reply] {
    try {
      body(call, reply);
    } catch (const std::exception& e) {
      reply(false, std::string("操作失败：") + e.what());
    } catch (...) {
      reply(false, std::string("操作失败"));
    }
  }).detach();
  return true;
}

}  // namespace quorvel::shell
