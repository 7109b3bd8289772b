#include "shell/launcher/launcher_host.h"

#include <algorithm>
#include <future>

#include "platform/folder_picker.h"
#include "platform/opener.h"
#include "platform/process.h"

namespace quorvel::shell {

namespace {

constexpr auto kPickerLimit = std::chrono::hours(24);  // the user may keep the dialog open as long as they like
constexpr auto kWindowAnswerLimit = std::chrono::seconds(5);

// Runs `task` on the window layer's event thread and waits for its answer; `fallback` when
// the event loop does not answer in time (it has ended, or the caller is that thread).
template <typename T>
T ask_window_thread(WindowLayer& windows, std::function<T()> task, T fallback) {
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  windows.post([promise, task = std::move(task)] {
    try {
      promise->set_value(task());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (answer.wait_for(kWindowAnswerLimit) != std::future_status::ready) return fallback;
  try {
    return answer.get();
  } catch (...) {
    return fallback;
  }
}

}  // namespace

bool WindowLauncherHost::has_window(const std::string& label) {
  return ask_window_thread<bool>(windows_, [this, label] { return windows_.has_window(label); }, false);
}

void WindowLauncherHost::emit(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  windows_.post([this, label, event, payload] {
    if (windows_.has_window(label)) windows_.emit(label, event, payload);
  });
}

std::optional<std::string> WindowLauncherHost::navigate(const std::string& label, const std::string& url) {
  const bool done = ask_window_thread<bool>(windows_, [this, label, url] { return windows_.navigate(label, url); }, false);
  if (done) return std::nullopt;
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
  if (state.quitting.load()) return;
  try {
    host.emit("main", "launcher:status", {{"title", title}, {"message", message}, {"error", false}});
  } catch (...) {
  }
}

void emit_splash_progress(SharedState& state, LauncherHost& host, unsigned value, const std::string& label) {
  try {
    host.emit("splash", "splash:progress",
              {{"value", std::min(value, 100u)}, {"label", label}, {"version", state.bundle_version_or_default()}});
  } catch (...) {
  }
}

}  // namespace quorvel::shell
