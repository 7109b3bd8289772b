// The exit flow: the main window's close asks the page's own exit dialog (a native
// question when the page does not answer), the user's choice comes back as a command,
// and the quit routine stops the engine and the backend and ends the process, with
// watchdogs so that nothing hung keeps it (or the single-instance name) alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/dispatcher.h"

namespace quorvel::shell {

class ShellApp;

inline constexpr std::chrono::milliseconds kConfirmStartDelay{16};
inline constexpr std::chrono::milliseconds kExitDialogAckWait{900};
inline constexpr std::chrono::milliseconds kExitDialogAckPoll{20};
inline constexpr std::chrono::milliseconds kExitQuitDelay{95};        // choice "exit" -> quit
inline constexpr std::chrono::milliseconds kForcedStopGrace{2500};
inline constexpr std::chrono::milliseconds kStopGrace{3500};
inline constexpr std::chrono::milliseconds kPortProbe{100};
inline constexpr std::chrono::milliseconds kIdentityWait{1500};
inline constexpr std::chrono::milliseconds kHelperLimit{8000};       // each child program run while quitting
inline constexpr std::chrono::milliseconds kFinalWatchdog{1200};
// Armed when an exit is decided (a quit, a quit signal, the end of the event loop): the whole
// exit, whatever hangs, ends within this.
inline constexpr std::chrono::milliseconds kQuitBudget{20000};

// The open request, to which the page's dialog answers "desktop_exit_opened" with `request`.
std::string open_exit_dialog_script(std::uint64_t request);

// Closes the engine before an exit (forced or not); a ShellError when it refuses.
using EngineShutdown = std::function<std::optional<ShellError>(ShellApp& app, bool force)>;

// Arms the exit's one time limit (the app's exit budget, 20 s): once it has passed, the web
// views' processes and then the process end, whatever the exit still waits for. Only the first
// call of a run arms it; every way out calls it as soon as the exit is decided.
void arm_exit_budget(ShellApp& app);

// Starts the confirmation thread (the main window's close button).
void start_exit_confirmation(ShellApp& app);

// The quit routine; runs once per process, on whichever thread calls it first.
void quit_application(ShellApp& app, bool force);

// Gives "desktop_exit_opened" and "desktop_exit_choice" their bodies.
void register_exit_commands(ShellApp& app, Dispatcher& dispatcher);

// The exit a quit signal asks for (its name, e.g. "SIGTERM"): the engine closed as for the
// user's "exit", then the quit routine, on a thread of the app.
void quit_on_signal(ShellApp& app, const std::string& name);

// Catches SIGTERM and SIGINT for the signal thread; call first thing at a normal start.
void block_quit_signals();
// Starts the thread that turns SIGTERM and SIGINT into an exit chosen by the user of the
// target app (set while it runs; without one a signal ends the process at once).
void start_quit_signal_thread();
void set_quit_signal_target(ShellApp* app);

}  // namespace quorvel::shell
