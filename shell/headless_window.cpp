#include "shell/headless_window.h"

namespace quorvel::shell {

void HeadlessWindowLayer::note(std::string entry) {
  std::lock_guard lock(mutex_);
  journal_.push_back(std::move(entry));
}

bool HeadlessWindowLayer::with_window(const std::string& label, const std::function<void(Window&)>& change) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  change(it->second);
  return true;
}

void HeadlessWindowLayer::load_page(const std::string& label, const std::string& url) {
  if (!with_window(label, [&](Window& w) { w.url = url; })) return;
  note("loaded " + label + " " + url);
  if (auto handler = events_of(label).page_loaded) handler(url);
}

bool HeadlessWindowLayer::request_close(const std::string& label) {
  if (!do_has_window(label)) return false;
  note("close-request " + label);
  if (auto handler = events_of(label).close_requested; handler && handler()) return false;
  do_destroy(label);
  return true;
}

std::optional<HeadlessWindowLayer::Window> HeadlessWindowLayer::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessWindowLayer::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

std::string HeadlessWindowLayer::app_id() const {
  std::lock_guard lock(mutex_);
  return app_id_;
}

void HeadlessWindowLayer::do_set_app_id(std::string_view id) {
  {
    std::lock_guard lock(mutex_);
    app_id_ = std::string(id);
  }
  note("app-id " + std::string(id));
}

int HeadlessWindowLayer::do_run(const std::function<bool()>& setup, const std::function<void()>& on_exit) {
  if (!setup()) return 1;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return exit_code_ || !tasks_.empty(); });
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
    }
  }
  on_exit();
  std::lock_guard lock(mutex_);
  return *exit_code_;
}

void HeadlessWindowLayer::do_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_all();
}

void HeadlessWindowLayer::do_post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

bool HeadlessWindowLayer::do_create_window(const WindowSpec& spec) {
  {
    std::lock_guard lock(mutex_);
    if (windows_.count(spec.label)) return false;
    windows_[spec.label] = Window{spec, spec.url, spec.title, spec.visible, false, false};
  }
  note("create " + spec.label);
  return true;
}

bool HeadlessWindowLayer::do_has_window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.count(label) > 0;
}

void HeadlessWindowLayer::do_show(const std::string& label) {
  if (with_window(label, [](Window& w) { w.visible = true; })) note("show " + label);
}

void HeadlessWindowLayer::do_hide(const std::string& label) {
  if (with_window(label, [](Window& w) { w.visible = false; })) note("hide " + label);
}

void HeadlessWindowLayer::do_focus(const std::string& label) {
  if (with_window(label, [](Window& w) { w.focused = true; })) note("focus " + label);
}

void HeadlessWindowLayer::do_set_minimized(const std::string& label, bool minimized) {
  if (with_window(label, [&](Window& w) { w.minimized = minimized; }))
    note((minimized ? "minimize " : "unminimize ") + label);
}

void HeadlessWindowLayer::do_destroy(const std::string& label) {
  bool removed;
  {
    std::lock_guard lock(mutex_);
    removed = windows_.erase(label) > 0;
  }
  if (!removed) return;
  note("destroy " + label);
  if (auto handler = events_of(label).destroyed) handler();
  forget_window(label);
}

void HeadlessWindowLayer::do_set_title(const std::string& label, const std::string& title) {
  if (with_window(label, [&](Window& w) { w.title = title; })) note("title " + label + " " + title);
}

bool HeadlessWindowLayer::do_navigate(const std::string& label, const std::string& url) {
  if (!with_window(label, [&](Window& w) { w.url = url; })) return false;
  note("navigate " + label + " " + url);
  return true;
}

bool HeadlessWindowLayer::do_eval(const std::string& label, const std::string& script) {
  if (!do_has_window(label)) return false;
  note("eval " + label + " " + script);
  return true;
}

bool HeadlessWindowLayer::do_emit(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  if (!do_has_window(label)) return false;
  note("emit " + label + " " + event + " " + payload.dump());
  return true;
}

std::optional<std::string> HeadlessWindowLayer::do_current_url(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.url;
}

}  // namespace quorvel::shell
