// The window and web-view layer: one class whose public methods the shell calls and
// whose protected hooks each platform backend implements (GTK/WebKitGTK; a headless
// backend for tests and display-less runs).
//
// Threading contract: the hooks run on the layer's UI thread only. Every public call
// may come from any thread: calls without a value are carried out on the UI thread
// (at once when made there, otherwise posted in order, returning at once); calls that
// answer a value wait for the UI thread at most kUiWait when made elsewhere and have an
// asynchronous form whose callback runs on the UI thread. Nothing here holds a lock
// while a hook runs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config/context.h"
#include "shell/config/permissions.h"

namespace quorvel::shell {

// How long a value call made off the UI thread waits for its answer.
inline constexpr std::chrono::milliseconds kUiWait{2000};

// Stock calls of the page API object that the layer answers itself (after the
// permission tables), beside the shell's own commands.
inline constexpr std::string_view kStockDragCall = "plugin:window|start_dragging";
inline constexpr std::string_view kStockListenCall = "plugin:event|listen";
// The permission keys those stock calls need.
inline constexpr std::string_view kDragPermission = "core:window:allow-start-dragging";
inline constexpr std::string_view kCorePermission = "core:default";

// How a window is made; every window starts hidden unless `visible`.
struct WindowSpec {
  std::string label;
  std::string url;            // first page (packaged pages as config::kPackagedOrigin + name)
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool transparent = false;
  std::array<std::uint8_t, 4> background{0, 0, 0, 255};  // red, green, blue, alpha
  bool centered = true;
  bool visible = false;
  bool dark_theme = true;
  std::filesystem::path data_dir;   // web-view data folder
  std::string init_script;          // run at the start of every document of the main frame
};

// What becomes of a navigation the window's page asks for.
enum class Navigation {
  Allow,     // the frame shows the address
  Refuse,    // nothing happens
  Download,  // the address is downloaded instead of shown (the page stays)
};

// A download a page of the window started.
struct DownloadStart {
  std::uint64_t id = 0;        // the same in its DownloadEnd
  std::string url;             // what is downloaded: a page address, or a blob: or data: address
  std::string suggested_name;  // the name the web view proposes (the link's download name, if any)
};

// Where a download is written; `overwrite` lets it replace a file the user chose to replace.
struct DownloadTarget {
  std::filesystem::path path;
  bool overwrite = false;
};

// The answer to a DownloadStart: a target, or nothing to cancel the download. Called once,
// from any thread, at any later time (a save dialog may be open meanwhile).
using DownloadDecision = std::function<void(std::optional<DownloadTarget> target)>;

// How a download ended.
struct DownloadEnd {
  enum class Outcome {
    Saved,        // the whole file is at `path`
    Cancelled,    // no target was given
    ReadFailed,   // the address could not be read whole (or answered an error status)
    WriteFailed,  // the target could not be written
  };
  std::uint64_t id = 0;
  std::string url;
  std::string suggested_name;
  Outcome outcome = Outcome::Cancelled;
  std::filesystem::path path;  // the target, when one was given
  std::string detail;          // the web view's own words on a failure, for the log
};

// What a window reports back; each handler runs on the UI thread and must not block.
struct WindowEvents {
  std::function<void(const std::string& url)> page_loaded;
  std::function<Navigation(const std::string& url)> navigation;
  std::function<void(const std::string& url)> new_window;   // no new window is ever made
  std::function<bool()> close_requested;                     // true: keep the window open
  std::function<void()> destroyed;
  // A page started a download: `decide` says where it goes (without a handler the download is
  // cancelled). Every download that reached the handler ends with one `download_finished`.
  std::function<void(const DownloadStart& start, DownloadDecision decide)> download_started;
  std::function<void(const DownloadEnd& end)> download_finished;
};

// What the layer serves and injects besides the windows' own pages.
struct PageResources {
  std::shared_ptr<const config::AssetProvider> assets;  // packaged pages, on the packaged scheme
  std::string page_api_script;                          // the page API object, in every page of every window
  std::vector<std::string> script_digests;              // CSP source form of every script the layer injects
  std::optional<std::vector<std::uint8_t>> icon_png;    // the windows' default icon
};

// A native yes/no question.
struct ConfirmSpec {
  std::string parent;   // window label it belongs to (may be gone)
  std::string title;
  std::string text;
  std::string confirm_label;
  std::string cancel_label;
};

// What a window looks like from outside.
struct WindowState {
  bool visible = false;
  bool minimized = false;
  std::string title;
  std::string url;
  bool menu_shown = false;  // a native pop-up menu of the window is on screen
};

// What the system clipboard holds for a paste in a window's page, read by the shell: web
// views hand a page an empty paste when the clipboard holds a picture, and drop the text
// that a picture comes with.
struct ClipboardPaste {
  // The picture's outcome; NoPaste and TimedOut mean nothing at all was read.
  enum class Outcome {
    Picture,        // `png` holds it
    NoPicture,      // the clipboard holds no picture
    NoPaste,        // no paste keystroke of the window's page just before, or its read was made: nothing was read
    TooLarge,       // above kClipboardPictureBytes (as PNG)
    TooManyPixels,  // above kClipboardPicturePixels (a picture in another format, before encoding)
    Unreadable,     // offered as a picture, but none could be read
    Incomplete,     // the picture came cut short (its owner's transfer ended early)
    TimedOut,       // the clipboard's owner did not answer within kClipboardWait
  };
  Outcome outcome = Outcome::NoPicture;
  std::vector<std::uint8_t> png;
  std::optional<std::string> text;  // the clipboard's text (UTF-8, at most kClipboardTextBytes), when it holds some
};

// How long the clipboard's owner (another program) may take to hand over its picture.
inline constexpr std::chrono::milliseconds kClipboardWait{8000};
// How long after the user's paste keystroke in a page the clipboard may be read for it: the
// page asks only once its paste event came, which a loaded machine delays.
inline constexpr std::chrono::milliseconds kPasteKeyWindow{15000};
// The largest clipboard picture taken, as the page takes pictures: 18 MiB, 20 million pixels.
inline constexpr std::size_t kClipboardPictureBytes = 18u * 1024 * 1024;
inline constexpr std::uint64_t kClipboardPicturePixels = 20'000'000;
// The most of the clipboard's text handed on (cut at a character's end).
inline constexpr std::size_t kClipboardTextBytes = 1024 * 1024;

// A page's call of a shell command. `page.url` is the calling view's address when the
// call arrived, read by the layer (never told by the page).
struct PageCall {
  std::string window;
  config::PageOrigin page;
  std::string command;
  nlohmann::json args;
};

// Settles a page call: a value resolves the page's promise, a failure rejects it.
// Safe to call from any thread, exactly once.
using PageReply = std::function<void(bool ok, nlohmann::json value)>;

// Runs a command; false when the name is unknown (the layer then rejects the call).
using CommandHandler = std::function<bool(const PageCall& call, PageReply reply)>;

// Ends the helper processes the web views run below this process (page renderers, the
// network process, their sandbox wrappers), at once; safe from any thread and at any time
// of the process's end. A page stuck in a script would otherwise outlive the program.
void end_web_view_processes();

// The windows, the web views and the event loop as the shell sees them.
class WindowLayer {
 public:
  virtual ~WindowLayer() = default;

  // "<framework> <major version>" for the desktop log's start and quit markers.
  std::string framework_text() const { return do_framework_text(); }
  // Registers the application's identity with the desktop before any window exists.
  void set_app_id(std::string_view id) { do_set_app_id(id); }
  // Prepares the toolkit; an error text when it cannot start (fatal for the program).
  std::optional<std::string> init() { return do_init(); }
  // Hands the packaged pages, the page API script and the icon to the layer; before any window.
  void set_resources(PageResources resources);
  // Runs the event loop on the calling thread, which becomes the UI thread: `setup` once
  // before the first window (false: the loop ends at once with code 1), `on_exit` when
  // the loop is about to end. Returns the exit code.
  int run(const std::function<bool()>& setup, const std::function<void()>& on_exit) { return do_run(setup, on_exit); }
  // Asks the event loop to end with `code`; safe from any thread.
  void exit(int code) {
    exiting_ = true;
    do_exit(code);
  }
  // Runs `task` on the UI thread later; safe from any thread.
  void post(std::function<void()> task) { do_post(std::move(task)); }
  // True on the layer's UI thread.
  bool on_ui_thread() const { return do_on_ui_thread(); }

  bool create_window(const WindowSpec& spec, WindowEvents events);
  bool has_window(const std::string& label) const;
  void show(const std::string& label);
  void hide(const std::string& label);
  void focus(const std::string& label);
  void minimize(const std::string& label);
  void unminimize(const std::string& label);
  void close(const std::string& label);    // as if the user closed it
  void destroy(const std::string& label);
  void set_title(const std::string& label, const std::string& title);
  // True when the navigation started (off the UI thread: when it was posted).
  bool navigate(const std::string& label, const std::string& url);
  // Runs a script in the window's page; false when it could not be started.
  bool eval(const std::string& label, const std::string& script);
  void eval_async(const std::string& label, const std::string& script, std::function<void(bool started)> done);
  // Sends an event with a JSON payload to the window's pages (off the UI thread: posted).
  bool emit(const std::string& label, const std::string& event, const nlohmann::json& payload);
  std::optional<std::string> current_url(const std::string& label) const;
  void current_url_async(const std::string& label, std::function<void(std::optional<std::string>)> done) const;
  std::optional<WindowState> window_state(const std::string& label) const;
  // The toolkit's id of the window, for a dialog of another process to name as its parent
  // (an X11 window id); none where the toolkit has no such id.
  std::optional<std::string> dialog_parent(const std::string& label) const;
  // Saves a PNG picture of the window's page; `done` runs on the UI thread.
  void snapshot(const std::string& label, const std::filesystem::path& png, std::function<void(bool saved)> done);
  // Saves a PNG picture of the whole window as the toolkit draws it: the window's own
  // background with whatever the page's view has painted over it; for test runs.
  void picture(const std::string& label, const std::filesystem::path& png, std::function<void(bool saved)> done);
  // A pointer click (press and release of `button`) at (x, y) of the window's page, as
  // the toolkit would deliver it; for test runs.
  void click(const std::string& label, int button, int x, int y);
  // A key press and release in the window's page as the toolkit would deliver it, named as
  // an accelerator ("<Control>v"); false when the name is no key. For test runs.
  bool key(const std::string& label, const std::string& accelerator);
  // Reads the clipboard's picture (as PNG) and text for a paste in the window's page, only
  // right after the user pressed a paste key there (kPasteKeyWindow), once per key; `done` runs
  // once, on the UI thread, within kClipboardWait.
  void clipboard_paste(const std::string& label, std::function<void(ClipboardPaste)> done);
  // Asks a native yes/no question and waits for the answer: true when confirmed. Must not
  // be called on the UI thread. A scripted answer file (QUORVEL_SCRIPTED_CONFIRM) stands
  // in for the dialog in test runs.
  bool confirm(const ConfirmSpec& spec);

  // The one gate of page-to-native calls: the permission tables, then the handler.
  void bind(std::shared_ptr<const config::PermissionAuthority> permissions, CommandHandler handler);

 protected:
  // Backends call this on the UI thread for every page call; it always settles the call.
  void dispatch_page_call(const PageCall& call, PageReply reply);
  // The handlers a window was created with (empty when unknown).
  WindowEvents events_of(const std::string& label) const;
  void forget_window(const std::string& label);
  PageResources resources() const;

  virtual std::string do_framework_text() const = 0;
  virtual void do_set_app_id(std::string_view id) = 0;
  virtual std::optional<std::string> do_init() = 0;
  virtual int do_run(const std::function<bool()>& setup, const std::function<void()>& on_exit) = 0;
  virtual void do_exit(int code) = 0;
  virtual void do_post(std::function<void()> task) = 0;
  virtual bool do_on_ui_thread() const = 0;
  virtual bool do_create_window(const WindowSpec& spec) = 0;
  virtual bool do_has_window(const std::string& label) const = 0;
  virtual void do_show(const std::string& label) = 0;
  virtual void do_hide(const std::string& label) = 0;
  virtual void do_focus(const std::string& label) = 0;
  virtual void do_set_minimized(const std::string& label, bool minimized) = 0;
  virtual void do_close(const std::string& label) = 0;
  virtual void do_destroy(const std::string& label) = 0;
  virtual void do_set_title(const std::string& label, const std::string& title) = 0;
  virtual bool do_navigate(const std::string& label, const std::string& url) = 0;
  virtual bool do_eval(const std::string& label, const std::string& script) = 0;
  virtual bool do_emit(const std::string& label, const std::string& event, const nlohmann::json& payload) = 0;
  virtual std::optional<std::string> do_current_url(const std::string& label) const = 0;
  virtual void do_start_drag(const std::string& label) = 0;
  virtual std::optional<WindowState> do_window_state(const std::string& label) const = 0;
  virtual void do_snapshot(const std::string&, const std::filesystem::path&, std::function<void(bool)> done) {
    done(false);
  }
  virtual void do_picture(const std::string&, const std::filesystem::path&, std::function<void(bool)> done) {
    done(false);
  }
  virtual void do_click(const std::string&, int, int, int) {}
  virtual bool do_key(const std::string&, const std::string&) { return false; }
  virtual void do_clipboard_paste(const std::string& label, std::function<void(ClipboardPaste)> done) = 0;
  virtual std::optional<std::string> do_dialog_parent(const std::string&) const { return std::nullopt; }
  // Shows the dialog without blocking the UI thread; `answer` runs once on the UI thread.
  virtual void do_confirm(const ConfirmSpec& spec, std::function<void(bool)> answer) = 0;

 private:
  // Runs `task` on the UI thread: now when called there, else posted.
  void on_ui(std::function<void()> task) const;
  // Runs `task` on the UI thread and waits (at most kUiWait off it) for its value.
  template <typename T>
  T ask_ui(std::function<T()> task, T fallback) const;
  // The layer's own stock calls; true when `call` was one.
  bool stock_call(const PageCall& call, const PageReply& reply);

  std::atomic<bool> exiting_{false};
  mutable std::mutex mutex_;
  std::map<std::string, WindowEvents> events_;
  std::shared_ptr<const config::PermissionAuthority> permissions_;
  CommandHandler handler_;
  PageResources resources_;
};

}  // namespace quorvel::shell
