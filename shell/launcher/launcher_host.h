// What the launcher needs from the windows and the desktop, as one small interface so the
// launcher runs headless in tests. WindowLauncherHost adapts the window layer.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "shell/state.h"
#include "shell/window_layer.h"

namespace quorvel::shell {

// The native folder picker's outcome.
struct PickedFolder {
  bool chosen = false;
  std::optional<std::string> path;  // nothing when the picked entry cannot be read as a path
};

class LauncherHost {
 public:
  virtual ~LauncherHost() = default;
  virtual bool has_window(const std::string& label) = 0;
  // Sends an event to one window's pages; nothing happens when the window does not exist.
  // Never waits for the window's thread; failures are ignored by callers.
  virtual void emit(const std::string& label, const std::string& event, const nlohmann::json& payload) = 0;
  // Navigates a window; the window shell's error text on failure.
  virtual std::optional<std::string> navigate(const std::string& label, const std::string& url) = 0;
  virtual PickedFolder pick_folder(const std::string& title) = 0;
  virtual void error_box(const std::string& title, const std::string& text) = 0;
  // Opens a web address in the default browser; errors ignored.
  virtual void open_url(const std::string& url) = 0;
  // Shows a file in the desktop's file manager; errors ignored.
  virtual void reveal_file(const std::filesystem::path& file) = 0;
  // Hides and destroys both shell windows and asks the event loop to end with `code`.
  virtual void close_windows_and_exit(int code) = 0;
};

// The window layer behind the launcher; the dialogs go through the platform providers. Window
// calls run on the window layer's event thread (toolkits are single-threaded): events are
// posted, questions and navigation wait for their answer with a time limit.
class WindowLauncherHost : public LauncherHost {
 public:
  explicit WindowLauncherHost(WindowLayer& windows) : windows_(windows) {}
  bool has_window(const std::string& label) override;
  void emit(const std::string& label, const std::string& event, const nlohmann::json& payload) override;
  std::optional<std::string> navigate(const std::string& label, const std::string& url) override;
  PickedFolder pick_folder(const std::string& title) override;
  void error_box(const std::string& title, const std::string& text) override;
  void open_url(const std::string& url) override;
  void reveal_file(const std::filesystem::path& file) override;
  void close_windows_and_exit(int code) override;

 private:
  WindowLayer& windows_;
};

// Raises the ready signal of the workbench page once; a second raise does nothing.
void raise_boot_signal(SharedState& state);

// "launcher:status" to the main window (not while quitting), always with error false.
void emit_launcher_status(SharedState& state, LauncherHost& host, const std::string& title, const std::string& message);

// "splash:progress" to the splash window while it exists, with the site version.
void emit_splash_progress(SharedState& state, LauncherHost& host, unsigned value, const std::string& label);

}  // namespace quorvel::shell
