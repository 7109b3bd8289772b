// The window and web-view layer: one class whose public methods the shell calls and
// whose protected hooks each platform backend implements (GTK/WebKitGTK; a headless
// backend for tests and display-less runs).
#pragma once

#include <array>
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

#include "shell/config/permissions.h"

namespace quorvel::shell {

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

// What a window reports back; each handler runs on the event thread and must not block.
struct WindowEvents {
  std::function<void(const std::string& url)> page_loaded;
  std::function<bool(const std::string& url)> navigation;   // true: let the navigation happen
  std::function<void(const std::string& url)> new_window;   // no new window is ever made
  std::function<bool()> close_requested;                     // true: keep the window open
  std::function<void()> destroyed;
};

// A page's call of a shell command.
struct PageCall {
  std::string window;
  config::PageOrigin page;
  std::string command;
  nlohmann::json args;
};

// Settles a page call: a value resolves the page's promise, a failure rejects it.
using PageReply = std::function<void(bool ok, nlohmann::json value)>;

// Runs a command; false when the name is unknown (the layer then rejects the call).
using CommandHandler = std::function<bool(const PageCall& call, PageReply reply)>;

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
  // Runs the event loop: `setup` once before the first window (false: the loop ends at
  // once with code 1), `on_exit` when the loop is about to end. Returns the exit code.
  int run(const std::function<bool()>& setup, const std::function<void()>& on_exit) { return do_run(setup, on_exit); }
  // Asks the event loop to end with `code`; safe from any thread.
  void exit(int code) { do_exit(code); }
  // Runs `task` on the event thread; safe from any thread.
  void post(std::function<void()> task) { do_post(std::move(task)); }

  bool create_window(const WindowSpec& spec, WindowEvents events);
  bool has_window(const std::string& label) const { return do_has_window(label); }
  void show(const std::string& label) { do_show(label); }
  void hide(const std::string& label) { do_hide(label); }
  void focus(const std::string& label) { do_focus(label); }
  void minimize(const std::string& label) { do_set_minimized(label, true); }
  void unminimize(const std::string& label) { do_set_minimized(label, false); }
  void close(const std::string& label) { do_close(label); }    // as if the user closed it
  void destroy(const std::string& label) { do_destroy(label); }
  void set_title(const std::string& label, const std::string& title) { do_set_title(label, title); }
  bool navigate(const std::string& label, const std::string& url) { return do_navigate(label, url); }
  // Runs a script in the window's page; false when it could not be started.
  bool eval(const std::string& label, const std::string& script) { return do_eval(label, script); }
  // Sends an event with a JSON payload to the window's pages.
  bool emit(const std::string& label, const std::string& event, const nlohmann::json& payload) {
    return do_emit(label, event, payload);
  }
  std::optional<std::string> current_url(const std::string& label) const { return do_current_url(label); }

  // The one gate of page-to-native calls: the permission tables, then the handler.
  void bind(std::shared_ptr<const config::PermissionAuthority> permissions, CommandHandler handler);

 protected:
  // Backends call this for every page call; it always settles the call.
  void dispatch_page_call(const PageCall& call, PageReply reply);
  // The handlers a window was created with (empty when unknown).
  WindowEvents events_of(const std::string& label) const;
  void forget_window(const std::string& label);

  virtual std::string do_framework_text() const = 0;
  virtual void do_set_app_id(std::string_view id) = 0;
  virtual std::optional<std::string> do_init() = 0;
  virtual int do_run(const std::function<bool()>& setup, const std::function<void()>& on_exit) = 0;
  virtual void do_exit(int code) = 0;
  virtual void do_post(std::function<void()> task) = 0;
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

 private:
  mutable std::mutex mutex_;
  std::map<std::string, WindowEvents> events_;
  std::shared_ptr<const config::PermissionAuthority> permissions_;
  CommandHandler handler_;
};

}  // namespace quorvel::shell
