#include "shell/launcher/launcher_host.h"

#include <algorithm>

#include "platform/folder_picker.h"
#include "platform/opener.h"
#include "platform/process.h"

namespace quorvel::shell {

namespace {
constexpr auto kPickerLimit = std::chrono::hours(24);  // the user may keep the dialog open as long as they like
}

bool WindowLauncherHost::has_window(const std::string& label) { return windows_.has_window(label); }

bool WindowLauncherHost::emit(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  return windows_.emit(label, event, payload);
}

std::optional<std::string> WindowLauncherHost::navigate(const std::string& label, const std::string& url) {
  if (windows_.navigate(label, url)) return std::nullopt;
  return "窗口不存在或无法打开该地址";
}

PickedFolder WindowLauncherHost::pick_folder(const std::string&) {
  const platform::FolderPick pick = platform::pick_folder(std::nullopt, kPickerLimit);
  if (pick.outcome != platform::FolderPick::Outcome::Chosen) return {};
  if (pick.path.empty()) return {true, std::nullopt};
  return {true, pick.path};
}

void WindowLauncherHost::error_box(const std::string& title, const std::string& text) {
  // zenity shows the message where a desktop is present; without one the text only reaches the log.
  platform::SpawnOptions options;
  options.argv = {"zenity", "--error", "--title=" + title, "--text=" + text, "--no-markup"};
  options.out = platform::Output::Null;
  options.err = platform::Output::Null;
  platform::Child child;
  if (!platform::spawn(options, child)) child.wait_for(std::chrono::minutes(10));
}

void WindowLauncherHost::open_url(const std::string& url) { platform::open_with_default_handler(url); }

void WindowLauncherHost::reveal_file(const std::filesystem::path& file) {
  // The desktop's file manager opens the folder; selecting the file is not portable across them.
  platform::open_with_default_handler(file.parent_path());
}

void WindowLauncherHost::close_windows_and_exit(int code) {
  windows_.post([this, code] {
    for (const char* label : {"splash", "main"}) {
      if (windows_.has_window(label)) {
        windows_.hide(label);
        windows_.destroy(label);
      }
    }
    windows_.exit(code);
  });
}

void raise_boot_signal(SharedState& state) {
  {
    std::lock_guard lock(state.boot_signal.mutex);
    if (state.boot_signal.ready) return;
    state.boot_signal.ready = true;
  }
  state.boot_signal.cv.notify_all();
}

void emit_launcher_status(SharedState& state, LauncherHost& host, const std::string& title, const std::string& message) {
  if (state.quitting.load() || !host.has_window("main")) return;
  try {
    host.emit("main", "launcher:status", {{"title", title}, {"message", message}, {"error", false}});
  } catch (...) {
  }
}

void emit_splash_progress(SharedState& state, LauncherHost& host, unsigned value, const std::string& label) {
  if (!host.has_window("splash")) return;
  try {
    host.emit("splash", "splash:progress",
              {{"value", std::min(value, 100u)}, {"label", label}, {"version", state.bundle_version_or_default()}});
  } catch (...) {
  }
}

}  // namespace quorvel::shell
