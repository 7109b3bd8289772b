/*
 * Creates the splash and main windows, wires their event handlers, and hands the user from splash
 * to main window once the backend page has loaded. The main window allows packaged and backend
 * pages, turns the page's own data into downloads and sends external links out. Downloads go to
 * the folder named in download-settings.json or, without one, to a path picked in a save dialog on
 * a spawned thread; report_download then tells the log and the main page how each ended. The
 * hand-over thread waits on boot_signal, which signal_boot_ready sets when a backend page of the
 * main window has loaded and settled.
 */
#include "shell/windows.h"

#include <thread>

#include "common/file_text.h"
#include "common/json_read.h"
#include "common/text.h"
#include "platform/folder_picker.h"
#include "platform/folders.h"
#include "shell/app.h"
#include "shell/guarded.h"
#include "shell/config/packed_assets.h"
#include "shell/exit_flow.h"
#include "shell/page_rules.h"

namespace quorvel::shell {
namespace fs = std::filesystem;

namespace {

// Names longer than this are cut with their extension kept, leaving room under a 255-byte name for
// the " (n)" that unused_download_path may add.
constexpr std::size_t kDownloadNameLimit = 200;  // bytes; file systems allow 255 per name

// The address of a download goes to the page only when short (a data: address may hold a picture).
constexpr std::size_t kReportedUrlLimit = 4096;

// Tells the desktop log and the main window's page how a download ended: the page says it
// saved only when the file is there.
void report_download(ShellApp& app, const DownloadEnd& end) {
  // Only the log uses this placeholder; the page gets the raw suggested name, which may be empty.
  const std::string name = end.suggested_name.empty() ? "(no name)" : end.suggested_name;
  // Both flags start false so every outcome sends them; "error" is added only on the two failures.
  nlohmann::json detail{{"name", end.suggested_name}, {"saved", false}, {"cancelled", false}};
  // Longer addresses are left out of the detail entirely rather than cut.
  if (end.url.size() <= kReportedUrlLimit) detail["url"] = end.url;
  switch (end.outcome) {
    case DownloadEnd::Outcome::Saved:
      app.log("Download saved: " + end.path.string());
      detail["saved"] = true;
      detail["file"] = end.path.filename().string();
      detail["path"] = end.path.string();
      break;
    case DownloadEnd::Outcome::Cancelled:
      app.log("Download cancelled: " + name);
      detail["cancelled"] = true;
      break;
    case DownloadEnd::Outcome::ReadFailed:
      app.log("Download failed reading " + name + ": " + end.detail);
      detail["error"] = "无法读取要保存的文件";
      break;
    case DownloadEnd::Outcome::WriteFailed:
      app.log("Download failed writing " + end.path.string() + ": " + end.detail);
      detail["error"] = "无法写入所选位置，请检查文件夹权限和磁盘空间";
      break;
  }
  // The replace handler swaps invalid UTF-8 in a name or path for a replacement character; without
  // it dump throws on such text.
  const std::string text = detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The call is guarded, so a page without the settle function ignores it; the null callback means
  // nothing waits on whether the script started.
  app.windows().eval_async("main", "window.__quorvelDownloadSettled&&window.__quorvelDownloadSettled(" + text + ")", nullptr);
}

// Runs on a spawned thread. A false pause or a set quitting flag ends the hand-over early, leaving
// the splash up.
void handover(ShellApp& app) {
  SharedState& st = app.state();
  {
    std::unique_lock lock(st.boot_signal.mutex);
    // The predicate form proceeds on timeout too, so the main window is shown even if no backend
    // page ever signalled ready.
    st.boot_signal.cv.wait_for(lock, kReadyWait, [&] { return st.boot_signal.ready || app.stopping(); });
  }
  // Keeps the splash up for kSplashMinimum counted from handover_start; e.g. 700 ms elapsed
  // against a 1500 ms minimum pauses 800 ms more.
  const auto elapsed = std::chrono::steady_clock::now() - app.handover_start();
  if (elapsed < kSplashMinimum &&
      !app.pause(std::chrono::duration_cast<std::chrono::milliseconds>(kSplashMinimum - elapsed)))
    return;
  if (st.quitting) return;
  send_splash_progress(app, 100, "准备就绪，即将进入");
  if (!app.pause(kShowDelay) || st.quitting) return;
  WindowLayer& windows = app.windows();
  if (windows.has_window("main")) {
    // Set before showing, so the splash's load and delayed-show handlers stop re-showing it and
    // its destroyed handler does not quit.
    st.main_window_shown = true;
    windows.show("main");
    windows.focus("main");
    app.log("Main window shown");
  }
  // Closed only after main_window_shown is set, so its destruction is taken as the expected end of
  // start-up.
  if (windows.has_window("splash")) windows.close("splash");
}

}  // namespace

// Sets ready once; a repeated call returns without notifying. Waiters are notified after the lock
// is released.
void signal_boot_ready(SharedState& state) {
  {
    std::lock_guard lock(state.boot_signal.mutex);
    if (state.boot_signal.ready) return;
    state.boot_signal.ready = true;
  }
  state.boot_signal.cv.notify_all();
}

void send_splash_progress(ShellApp& app, int value, std::string_view label) {
  app.windows().emit("splash", "splash:progress",
                     {{"value", value}, {"label", std::string(label)}, {"version", app.state().bundle_version_or_default()}});
}

std::optional<std::string> create_splash_window(ShellApp& app) {
  SharedState& st = app.state();
  WindowEvents events;
  // Shows the splash as soon as its page loads, unless the main window has already taken over.
  events.page_loaded = [&app](const std::string&) {
    if (!app.state().main_window_shown) app.windows().show("splash");
  };
  events.navigation = [](const std::string& url) { return is_packaged_page(url) ? Navigation::Allow : Navigation::Refuse; };
  events.destroyed = [&app] {
    // Closing the splash during start-up quits; after the hand-over it is expected.
    if (!app.state().main_window_shown && !app.state().quitting) app.spawn([&app] { quit_application(app, true); });
  };
  if (!app.windows().create_window(splash_window_spec(st), std::move(events))) return "无法创建启动窗口";
  // Shows the splash after kSplashDelayedShow even if its page never reported a load.
  app.spawn([&app] {
    if (!app.pause(kSplashDelayedShow)) return;
    if (!app.state().main_window_shown && !app.state().quitting) app.windows().show("splash");
  });
  app.log("Splash initialized");
  app.set_handover_start(std::chrono::steady_clock::now());
  send_splash_progress(app, 16, "正在启动工作台");
  return std::nullopt;
}

std::optional<std::string> create_main_window(ShellApp& app) {
  WindowSpec spec = main_window_spec(app.state());
  spec.init_script = config::injected_script("main_window.js");
  WindowEvents events;
  events.page_loaded = [&app](const std::string& url) {
    app.windows().set_title("main", std::string(config::kProduct.description));
    // Each backend page load spawns a settle timer; signal_boot_ready ignores every signal after
    // the first.
    if (is_backend_url(app.state().backend_port.load(), url)) {
      app.spawn([&app] {
        if (app.pause(kBackendLoadSettle)) signal_boot_ready(app.state());
      });
    }
  };
  events.navigation = [&app](const std::string& url) {
    const std::uint16_t port = app.state().backend_port.load();
    if (is_packaged_page(url) || is_backend_url(port, url)) return Navigation::Allow;
    // The page's own data (a made picture, an exported bundle) is saved, never shown in place of it.
    if (is_own_page_data(port, url, app.windows().current_url("main").value_or(""))) return Navigation::Download;
    if (is_external_link(url, app.state().comfy_port)) open_external(url);
    return Navigation::Refuse;
  };
  events.new_window = [&app](const std::string& url) {
    if (is_external_link(url, app.state().comfy_port)) open_external(url);
  };
  events.close_requested = [&app] {
    if (app.state().quitting) return false;
    start_exit_confirmation(app);
    return true;
  };
  // Shared by all downloads of the window: the folder of the last save chosen in the dialog, where
  // the next dialog starts.
  auto last_folder = std::make_shared<Guarded<fs::path>>();
  events.download_started = [&app, last_folder](const DownloadStart& start, DownloadDecision decide) {
    if (auto path = download_destination(app.state().current_config_dir(), start.suggested_name))
      return decide(DownloadTarget{*path, false});
    // No default folder: the user chooses where, off the UI thread; the download waits.
    app.spawn([&app, last_folder, start, decide] {
      std::error_code ec;
      fs::path folder = last_folder->get();
      // Falls back from the last chosen folder (if still a directory) to the user's download
      // folder, then to the temporary folder.
      if (folder.empty() || !fs::is_directory(folder, ec)) folder = platform::user_download_dir(platform::process_env()).value_or(fs::temp_directory_path(ec));
      const fs::path proposed = unused_download_path(folder, start.suggested_name);
      const platform::FolderPick pick =
          platform::pick_save_path(proposed, kSaveDialogWait, app.windows().dialog_parent("main"));
      switch (pick.outcome) {
        case platform::FolderPick::Outcome::Chosen:
          last_folder->set(fs::path(pick.path).parent_path());
          // Overwrite is allowed because the user picked this exact path in the dialog.
          return decide(DownloadTarget{pick.path, true});
        case platform::FolderPick::Outcome::Cancelled:
        case platform::FolderPick::Outcome::TimedOut:
          return decide(std::nullopt);
        case platform::FolderPick::Outcome::Failed:
        case platform::FolderPick::Outcome::Unsupported:
          // No dialog can be shown here: the proposed place, which the page is told.
          app.log("Save dialog unavailable, saving to the proposed place");
          return decide(DownloadTarget{proposed, false});
      }
    });
  };
  events.download_finished = [&app](const DownloadEnd& end) { report_download(app, end); };
  if (!app.windows().create_window(spec, std::move(events))) return "无法创建主窗口";
  send_splash_progress(app, 28, "正在准备创作界面");
  app.spawn([&app] { handover(app); });
  return std::nullopt;
}

std::string clean_download_name(std::string_view suggested) {
  std::string name;
  for (char c : suggested) {
    const auto u = static_cast<unsigned char>(c);
    const bool bad = u < 0x20 || std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos;
    name += bad ? '_' : c;
  }
  auto edge = [](char c) { return c == '.' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!name.empty() && edge(name.front())) name.erase(name.begin());
  while (!name.empty() && edge(name.back())) name.pop_back();
  if (name.empty()) return "Quorvel.png";
  if (name.size() > kDownloadNameLimit) {
    // Keep the extension, cut the stem at a character boundary.
    const auto dot = name.rfind('.');
    // The extension is kept only when the dot is not first and it is at most 16 bytes with the
    // dot; a 250-byte name ending ".png" keeps a stem of at most 196 bytes.
    const std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 16 ? name.substr(dot) : "";
    const std::string stem = name.substr(0, name.size() - ext.size());
    name = stem.substr(0, utf8_cut(stem, kDownloadNameLimit - ext.size())) + ext;
  }
  return name;
}

fs::path unused_download_path(const fs::path& dir, std::string_view suggested) {
  const std::string name = clean_download_name(suggested.empty() ? "Quorvel.png" : suggested);
  const auto dot = name.rfind('.');
  // A name without a dot gets ".png" appended, so "report" becomes "report.png".
  const bool has_ext = dot != std::string::npos && dot + 1 < name.size();
  const std::string ext = has_ext ? name.substr(dot) : ".png";
  std::string stem = has_ext ? name.substr(0, dot) : name;
  if (stem.empty()) stem = "Quorvel";
  std::error_code ec;
  fs::path candidate = dir / (stem + ext);
  // Tries "photo.png", then "photo (1).png", "photo (2).png" and so on; an error checking
  // existence counts as free.
  for (int n = 1; fs::exists(candidate, ec); ++n) candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
  return candidate;
}

// Gives a path only when the settings file holds "enabled" as boolean true and a trimmed
// "download_dir" that is an absolute existing directory; otherwise nothing, and the caller opens
// the save dialog.
std::optional<fs::path> download_destination(const fs::path& config_dir, std::string_view suggested) {
  const auto text = read_small_file(config_dir / "download-settings.json");
  if (!text) return std::nullopt;
  const auto doc = read_json(*text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto enabled = doc.find("enabled");
  const auto dir_it = doc.find("download_dir");
  if (enabled == doc.end() || !enabled->is_boolean() || !enabled->get<bool>()) return std::nullopt;
  if (dir_it == doc.end() || !dir_it->is_string()) return std::nullopt;
  const fs::path dir(trim_text(dir_it->get<std::string>()));
  std::error_code ec;
  if (dir.empty() || !dir.is_absolute() || !fs::is_directory(dir, ec)) return std::nullopt;

  return unused_download_path(dir, suggested);
}

}  // namespace quorvel::shell
