// A window layer without a display: windows are records, the event loop is a task
// queue. Tests drive it (page loads, close requests, page calls, downloads) and read
// its journal; the program uses it where no display toolkit is available.
//
// It keeps the layer's threading contract as strictly as a toolkit would: a hook
// called off its UI thread (the thread that made it, until run() takes the calling
// thread) does nothing, fails, and is counted, so a test cannot pass where a real
// toolkit would misbehave.
#pragma once

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "shell/window_layer.h"

namespace quorvel::shell {

class HeadlessWindowLayer : public WindowLayer {
 public:
  // A window as the fake toolkit holds it.
  struct Window {
    WindowSpec spec;
    std::string url;
    std::string title;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
  };

  HeadlessWindowLayer() : ui_thread_(std::this_thread::get_id()) {}

  // Acts as the toolkit when a page finished loading in the window.
  void load_page(const std::string& label, const std::string& url);
  // Acts as a page of the window starting a navigation; what the shell makes of it.
  Navigation request_navigation(const std::string& label, const std::string& url);
  // Acts as a page asking for a new window.
  void request_new_window(const std::string& label, const std::string& url);
  // Acts as the user pressing the close button; true when the window was closed.
  bool request_close(const std::string& label);
  // Acts as a page of the window calling a shell command; the page's address is the window's.
  void page_call(const PageCall& call, PageReply reply);
  // Acts as a page starting a download of `url` that the web view proposes to save as
  // `suggested`, with `bytes` as its content: the target the shell chose (nothing: cancelled),
  // waiting at most `limit` for its decision. The download then ends as the toolkit ends it:
  // written to the target (an existing file only when the target may overwrite it), or
  // cancelled, or, when no decision came in time, cancelled too; the shell hears how.
  std::optional<DownloadTarget> start_download(const std::string& label, const std::string& url,
                                               const std::string& suggested, const std::string& bytes,
                                               std::chrono::milliseconds limit);
  // Runs `task` on the UI thread and waits for it (tests on other threads).
  void sync(const std::function<void()>& task);
  // The answer the native question gives (false until set).
  void set_confirm_answer(bool yes);
  // What the clipboard answers a page's read of its picture (no picture until set).
  void set_clipboard_paste(ClipboardPaste picture);

  std::optional<Window> window(const std::string& label) const;
  // Every call the shell made, in order ("create splash", "show main", "emit splash splash:progress"...).
  std::vector<std::string> journal() const;
  std::string app_id() const;
  // Hooks that were called off the UI thread (each one a fault in the caller).
  int off_thread_calls() const;

 protected:
  std::string do_framework_text() const override { return "Headless 1"; }
  void do_set_app_id(std::string_view id) override;
  std::optional<std::string> do_init() override { return std::nullopt; }
  int do_run(const std::function<bool()>& setup, const std::function<void()>& on_exit) override;
  void do_exit(int code) override;
  void do_post(std::function<void()> task) override;
  bool do_on_ui_thread() const override;
  bool do_create_window(const WindowSpec& spec) override;
  bool do_has_window(const std::string& label) const override;
  void do_show(const std::string& label) override;
  void do_hide(const std::string& label) override;
  void do_focus(const std::string& label) override;
  void do_set_minimized(const std::string& label, bool minimized) override;
  void do_close(const std::string& label) override;
  void do_destroy(const std::string& label) override;
  void do_set_title(const std::string& label, const std::string& title) override;
  bool do_navigate(const std::string& label, const std::string& url) override;
  bool do_eval(const std::string& label, const std::string& script) override;
  bool do_emit(const std::string& label, const std::string& event, const nlohmann::json& payload) override;
  std::optional<std::string> do_current_url(const std::string& label) const override;
  void do_start_drag(const std::string& label) override;
  std::optional<WindowState> do_window_state(const std::string& label) const override;
  void do_confirm(const ConfirmSpec& spec, std::function<void(bool)> answer) override;
  void do_clipboard_paste(const std::string& label, std::function<void(ClipboardPaste)> done) override;

 private:
  void note(std::string entry) const;
  // False (and counted) when called off the UI thread.
  bool ui_only(std::string_view hook) const;
  // Applies `change` to the window when it exists; false otherwise.
  bool with_window(const std::string& label, const std::function<void(Window&)>& change);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread::id ui_thread_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::map<std::string, Window> windows_;
  mutable std::vector<std::string> journal_;
  mutable int off_thread_ = 0;
  std::uint64_t downloads_ = 0;
  bool confirm_answer_ = false;
  ClipboardPaste clipboard_;
  std::string app_id_;
};

}  // namespace quorvel::shell
