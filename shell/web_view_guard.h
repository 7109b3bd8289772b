// The web views' helper processes (page renderers, the network process) end by themselves
// when they find the program gone, except a page busy in a script, which then spins on for
// ever. The exits end them, but a program killed outright (SIGKILL, a crash) runs none: a
// small guard, started with the program, waits for it and ends what its web views left.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {

// The environment variable whose value marks this run's processes; the web views' helpers
// inherit it from the program.
inline constexpr std::string_view kWebViewRunVariable = "QUORVEL_WEB_VIEW_RUN";

// Puts a mark of this run (random) into the program's environment; call before any thread or
// web view exists. Answers the mark.
std::string mark_web_view_run();

// Starts the guard over this process and `mark` (the program's own mode, in a process group of
// its own, so a terminal's Ctrl-C leaves it to do its work). A guard that cannot start leaves
// the run as it was.
void start_web_view_guard(const std::filesystem::path& exe, const std::string& mark);

// The mode "--end-web-views-after PID MARK": waits for PID to end, then ends at once every
// web view helper (an executable named like WebKit) whose environment holds the mark.
int run_web_view_guard(const std::vector<std::string>& args);

}  // namespace quorvel::shell
