// A window layer without a display: windows are records, the event loop is a task
// queue. Tests drive it (page loads, close requests, page calls) and read its journal;
// the program uses it where no display toolkit is available.
#pragma once

#include <condition_variable>
#include <deque>
#include <vector>

#include "shell/window_layer.h"

namespace quorvel::shell {

class HeadlessWindowLayer final : public WindowLayer {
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

  // Acts as the toolkit when a page finished loading in the window.
  void load_page(const std::string& label, const std::string& url);
  // Acts as the user pressing the close button; true when the window was closed.
  bool request_close(const std::string& label);
  // Acts as a page calling a shell command.
  void page_call(const PageCall& call, PageReply reply) { dispatch_page_call(call, std::move(reply)); }

  std::optional<Window> window(const std::string& label) const;
  // Every call the shell made, in order ("create splash", "show main", "emit splash splash:progress"...).
  std::vector<std::string> journal() const;
  std::string app_id() const;

 protected:
  std::string do_framework_text() const override { return "Headless 1"; }
  void do_set_app_id(std::string_view id) override;
  std::optional<std::string> do_init() override { return std::nullopt; }
  int do_run(const std::function<bool()>& setup, const std::function<void()>& on_exit) override;
  void do_exit(int code) override;
  void do_post(std::function<void()> task) override;
  bool do_create_window(const WindowSpec& spec) override;
  bool do_has_window(const std::string& label) const override;
  void do_show(const std::string& label) override;
  void do_hide(const std::string& label) override;
  void do_focus(const std::string& label) override;
  void do_set_minimized(const std::string& label, bool minimized) override;
  void do_close(const std::string& label) override { request_close(label); }
  void do_destroy(const std::string& label) override;
  void do_set_title(const std::string& label, const std::string& title) override;
  bool do_navigate(const std::string& label, const std::string& url) override;
  bool do_eval(const std::string& label, const std::string& script) override;
  bool do_emit(const std::string& label, const std::string& event, const nlohmann::json& payload) override;
  std::optional<std::string> do_current_url(const std::string& label) const override;

 private:
  void note(std::string entry);
  // Applies `change` to the window when it exists; false otherwise.
  bool with_window(const std::string& label, const std::function<void(Window&)>& change);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  std::map<std::string, Window> windows_;
  std::vector<std::string> journal_;
  std::string app_id_;
};

}  // namespace quorvel::shell
