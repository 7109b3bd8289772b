// The launcher page's commands but boot stage and configuration (shell/boot_stage.cpp), as
// functions that return the replies the page receives. The dispatcher runs the caller check
// first and hands the blocking ones to a worker; a lost worker gets launcher_worker_lost_reply.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/launcher/backend_request.h"
#include "shell/launcher/device_check.h"
#include "shell/launcher/launcher_host.h"
#include "shell/launcher/start_routine.h"
#include "shell/state.h"

namespace quorvel::shell {

// How a command settles: `ok` false rejects the page's call with `value` (a text) as its error.
struct LauncherCommandReply {
  bool ok = true;
  nlohmann::json value;
};

// The NVIDIA driver download page.
inline constexpr std::string_view kDriverPage = "https://www.nvidia.com/Download/index.aspx";

// True for the launcher command names this module answers.
bool is_launcher_command(std::string_view command);

// What the command answers when its blocking worker was lost.
LauncherCommandReply launcher_worker_lost_reply(std::string_view command);

// Starts or prepares with the re-entry guard, turning failures (and conflicts) into replies.
nlohmann::json run_launcher_start(StartContext& context, bool prepare_only);

// The launcher commands over one shell's state and host.
class Launcher {
 public:
  Launcher(std::shared_ptr<SharedState> state, LauncherHost& host);
  // Replaces the start routine's collaborators (tests).
  void set_start_context_factory(std::function<StartContext()> factory) { make_context_ = std::move(factory); }
  void set_hardware_probe(HardwareProbe probe) { probe_ = std::move(probe); }

  // Runs a trusted call of `command`; nothing when the name is not a launcher command. A call
  // whose work throws gets the lost-worker reply.
  std::optional<LauncherCommandReply> handle(std::string_view command, const nlohmann::json& args);

  nlohmann::json hardware();
  LauncherCommandReply choose();
  nlohmann::json start() { return run(false); }
  nlohmann::json prepare() { return run(true); }
  nlohmann::json resolve_conflict();
  void driver();
  void logs();

 private:
  nlohmann::json run(bool prepare_only);
  std::optional<LauncherCommandReply> run_command(std::string_view command);
  std::shared_ptr<SharedState> state_;
  LauncherHost& host_;
  std::function<StartContext()> make_context_;
  HardwareProbe probe_ = probe_hardware;
};

}  // namespace quorvel::shell
