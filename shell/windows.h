// The two shell windows and the hand-over between them: the splash shown while the
// shell starts, the main window with its page handlers, the ready signal, and the
// hand-over that shows the main window and closes the splash.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/state.h"
#include "shell/window_layer.h"

namespace quorvel::shell {

class ShellApp;

inline constexpr std::chrono::milliseconds kSplashDelayedShow{320};  // shown by then even without a page load
inline constexpr std::chrono::milliseconds kReadyWait{15000};        // the hand-over waits this long for readiness
inline constexpr std::chrono::milliseconds kSplashMinimum{650};      // the splash stays up at least this long
inline constexpr std::chrono::milliseconds kShowDelay{140};          // between progress 100 and the main window
inline constexpr std::chrono::milliseconds kBackendLoadSettle{80};   // backend page loaded -> ready
inline constexpr std::chrono::hours kSaveDialogWait{1};              // a save dialog left open is a cancel

// Raises the ready signal; setting it again does nothing.
void signal_boot_ready(SharedState& state);

// Sends "splash:progress" to the splash window.
void send_splash_progress(ShellApp& app, int value, std::string_view label);

// Setup's two window steps; an error text when the window could not be made.
std::optional<std::string> create_splash_window(ShellApp& app);
std::optional<std::string> create_main_window(ShellApp& app);

// Where a download the main window's page started is saved, when saving to the chosen
// folder is on ("download-settings.json" of the configuration folder); nothing when the user
// is to choose in the save dialog.
std::optional<std::filesystem::path> download_destination(const std::filesystem::path& config_dir,
                                                          std::string_view suggested_name);

// `dir` / the suggested name made safe (with ".png" when it has no extension), or the first
// of "stem (1).ext", "stem (2).ext", ... that is not taken.
std::filesystem::path unused_download_path(const std::filesystem::path& dir, std::string_view suggested_name);

// The suggested name made safe for the folder: forbidden and control characters become "_",
// blanks and dots are trimmed, and a long name is cut at a character boundary.
std::string clean_download_name(std::string_view suggested_name);

}  // namespace quorvel::shell
