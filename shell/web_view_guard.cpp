#include "shell/web_view_guard.h"

#include <chrono>
#include <cstdlib>

#include "common/random.h"
#include "platform/process.h"
#include "shell/state.h"

namespace quorvel::shell {

namespace {

constexpr std::string_view kGuardMode = "--end-web-views-after";
// The guard waits as long as the program runs; it looks again after each of these.
constexpr std::chrono::hours kWaitStep{24};

std::string mark_entry(const std::string& mark) { return std::string(kWebViewRunVariable) + "=" + mark; }

}  // namespace

std::string mark_web_view_run() {
  std::string mark = random_hex(16).value_or("");
  if (mark.empty()) {
    // Unique enough for one machine: this process and the moment it started.
    mark = std::to_string(platform::current_process_id()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  ::setenv(std::string(kWebViewRunVariable).c_str(), mark.c_str(), 1);
  return mark;
}

void start_web_view_guard(const std::filesystem::path& exe, const std::string& mark) {
  platform::SpawnOptions options;
  options.argv = {exe.string(), std::string(kGuardMode), std::to_string(platform::current_process_id()), mark};
  options.out = platform::Output::Null;
  options.err = platform::Output::Null;
  options.new_process_group = true;
  platform::Child guard;
  platform::spawn(options, guard);  // not waited for: it ends after this process
}

int run_web_view_guard(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  const auto pid = static_cast<platform::ProcessId>(parse_process_id(args[0]));
  if (pid <= 0 || args[1].empty()) return 2;
  while (!platform::wait_process_exit(pid, kWaitStep)) {
  }
  const std::string entry = mark_entry(args[1]);
  for (const platform::ProcessId p : platform::all_processes()) {
    if (platform::process_executable_named_like(p, "WebKit") && platform::process_environment_has(p, entry)) {
      platform::terminate_process(p, true);
    }
  }
  return 0;
}

}  // namespace quorvel::shell
