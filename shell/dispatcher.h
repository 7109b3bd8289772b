// The command dispatcher: the table of the shell's own commands (how each runs, who
// may call it, what a refused caller gets), the caller check by window and exact page
// address, and the failure record the launcher and exit routines share.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/state.h"
#include "shell/window_layer.h"

namespace quorvel::shell {

// A failure of a launcher or exit routine; commands turn it into their reply.
struct ShellError {
  std::string message;
  bool jobs_running = false;      // the engine still has generation work: no forced exit
  bool backend_conflict = false;  // another backend holds the port
};

ShellError command_error_from_message(std::string message);

inline constexpr std::string_view kRefusedText = "无效请求";

// Who may call a command.
enum class CallerGroup {
  LauncherPage,   // the main window showing the packaged launcher page
  AnyShellPage,   // the launcher page, or the main window showing the backend's page
  BackendPage,    // the main window showing the backend's page only
};

// Inline commands run to completion in the dispatcher call (on the UI thread, never
// blocking); async ones run on a thread of their own and reply when they finish.
enum class RunMode { Inline, Async };

// A command's work: settles the call through `reply` exactly once.
using CommandBody = std::function<void(const PageCall& call, const PageReply& reply)>;

// The caller check: window "main" whose page is the launcher page, or (unless
// `launcher_only`) the backend's page on the current backend port.
bool is_trusted_caller(const SharedState& state, const std::string& window, const std::string& page_url,
                       bool launcher_only);
bool caller_in_group(const SharedState& state, const PageCall& call, CallerGroup group);

// Routes page calls by name through the table; bodies are filled in by the parts that own them.
class Dispatcher {
 public:
  explicit Dispatcher(SharedState& state) : state_(state) {}

  // Gives a table command its body; unknown names are ignored (false).
  bool set(std::string_view command, CommandBody body);
  // Runs the call: false when the name is not in the table or has no body yet (the window
  // layer then answers it as unknown). A refused caller gets the table's refusal.
  bool dispatch(const PageCall& call, const PageReply& reply);

 private:
  SharedState& state_;
  mutable std::mutex mutex_;
  std::map<std::string, CommandBody, std::less<>> bodies_;
};

// The decoding failure of a call's arguments (the layer's own English text), before the
// command runs; nothing when they decode.
std::optional<std::string> argument_error(const PageCall& call);

// The reply a refused caller gets for `command` (ok flag and value); nothing for names not in the table.
std::optional<std::pair<bool, nlohmann::json>> refusal_for(std::string_view command);

}  // namespace quorvel::shell
