/*
 * Holds the platform-independent half of WindowLayer: each public call is moved onto the UI thread
 * through the do_* hooks. on_ui runs a task at once when already on the UI thread and otherwise
 * posts it without waiting. ask_ui posts a task and waits up to kUiWait for its result, answering
 * the fallback on a timeout or a throw. mutex_ guards resources_, events_, permissions_ and
 * handler_, which other threads read. dispatch_page_call routes each page call through the
 * permission check, then the stock calls, then the bound handler. confirm can be answered by a
 * scripted file instead of a native dialog.
 */
#include "shell/window_layer.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/process.h"

namespace quorvel::shell {

namespace {

// The scripted stand-in for the native question: the file names the answer ("confirm" or
// "cancel", optionally after a line "delay_ms <n>"); each question is appended to <file>.shown.
std::optional<bool> scripted_confirm(const ConfirmSpec& spec) {
  const char* file = std::getenv("QUORVEL_SCRIPTED_CONFIRM");
  // With the variable unset or empty, the native dialog is used.
  if (!file || !*file) return std::nullopt;
  {
    // The question is recorded before the answer file is read, so a test can see it even during a
    // delay.
    std::ofstream shown(std::string(file) + ".shown", std::ios::app);
    shown << spec.title << '\n';
  }
  std::ifstream in(file);
  std::string word;
  bool answer = false;
  // Words are read in order. Each "delay_ms" sleeps for the number that follows, and the last
  // other word decides: "delay_ms 300 confirm" sleeps 300 ms and confirms. Any word but "confirm"
  // cancels, and so does an empty file.
  while (in >> word) {
    if (word == "delay_ms") {
      int ms = 0;
      in >> ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else {
      answer = word == "confirm";
    }
  }
  return answer;
}

}  // namespace

void WindowLayer::on_ui(std::function<void()> task) const {
  // The cast is needed because do_post is not const while some callers are.
  auto* self = const_cast<WindowLayer*>(this);
  if (do_on_ui_thread()) {
    task();
  } else {
    self->do_post(std::move(task));
  }
}

template <typename T>
T WindowLayer::ask_ui(std::function<T()> task, T fallback) const {
  if (do_on_ui_thread()) return task();
  // The promise is shared with the posted task, so a task that runs after the wait has timed out
  // still has a live promise to set.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  const_cast<WindowLayer*>(this)->do_post([promise, task = std::move(task), fallback] {
    try {
      // A throwing task still sets the fallback, so the waiter never receives an exception.
      promise->set_value(task());
    } catch (...) {
      promise->set_value(fallback);
    }
  });
  // After a timeout the task may still run later. Its result is then discarded.
  if (future.wait_for(kUiWait) != std::future_status::ready) return fallback;
  return future.get();
}

void WindowLayer::set_resources(PageResources resources) {
  std::lock_guard lock(mutex_);
  resources_ = std::move(resources);
}

PageResources WindowLayer::resources() const {
  std::lock_guard lock(mutex_);
  return resources_;
}

bool WindowLayer::create_window(const WindowSpec& spec, WindowEvents events) {
  {
    std::lock_guard lock(mutex_);
    // Events are stored before the window exists, so callbacks fired during creation can already
    // find them.
    events_[spec.label] = std::move(events);
  }
  if (ask_ui<bool>([this, spec] { return do_create_window(spec); }, false)) return true;
  // On a failure or a timeout the stored events are dropped again.
  forget_window(spec.label);
  return false;
}

bool WindowLayer::has_window(const std::string& label) const {
  return ask_ui<bool>([this, label] { return do_has_window(label); }, false);
}

void WindowLayer::show(const std::string& label) {
  on_ui([this, label] { do_show(label); });
}
void WindowLayer::hide(const std::string& label) {
  on_ui([this, label] { do_hide(label); });
}
void WindowLayer::focus(const std::string& label) {
  on_ui([this, label] { do_focus(label); });
}
void WindowLayer::minimize(const std::string& label) {
  on_ui([this, label] { do_set_minimized(label, true); });
}
void WindowLayer::unminimize(const std::string& label) {
  on_ui([this, label] { do_set_minimized(label, false); });
}
void WindowLayer::close(const std::string& label) {
  on_ui([this, label] { do_close(label); });
}
void WindowLayer::destroy(const std::string& label) {
  on_ui([this, label] { do_destroy(label); });
}
void WindowLayer::set_title(const std::string& label, const std::string& title) {
  on_ui([this, label, title] { do_set_title(label, title); });
}

bool WindowLayer::navigate(const std::string& label, const std::string& url) {
  // Off the UI thread this answers true at once: the real result of the navigation is not waited
  // for.
  if (do_on_ui_thread()) return do_navigate(label, url);
  do_post([this, label, url] { do_navigate(label, url); });
  return true;
}

bool WindowLayer::eval(const std::string& label, const std::string& script) {
  return ask_ui<bool>([this, label, script] { return do_eval(label, script); }, false);
}

void WindowLayer::eval_async(const std::string& label, const std::string& script, std::function<void(bool)> done) {
  on_ui([this, label, script, done = std::move(done)] {
    const bool started = do_eval(label, script);
    // done runs on the UI thread and gets whether the script was started.
    if (done) done(started);
  });
}

bool WindowLayer::emit(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  // Like navigate, this reports true off the UI thread without knowing whether the emit succeeded.
  if (do_on_ui_thread()) return do_emit(label, event, payload);
  do_post([this, label, event, payload] { do_emit(label, event, payload); });
  return true;
}

std::optional<std::string> WindowLayer::current_url(const std::string& label) const {
  return ask_ui<std::optional<std::string>>([this, label] { return do_current_url(label); }, std::nullopt);
}

void WindowLayer::current_url_async(const std::string& label,
                                    std::function<void(std::optional<std::string>)> done) const {
  // done is called on the UI thread.
  on_ui([this, label, done = std::move(done)] { done(do_current_url(label)); });
}

std::optional<std::string> WindowLayer::dialog_parent(const std::string& label) const {
  return ask_ui<std::optional<std::string>>([this, label] { return do_dialog_parent(label); }, std::nullopt);
}

std::optional<WindowState> WindowLayer::window_state(const std::string& label) const {
  return ask_ui<std::optional<WindowState>>([this, label] { return do_window_state(label); }, std::nullopt);
}

void WindowLayer::snapshot(const std::string& label, const std::filesystem::path& png,
                           std::function<void(bool)> done) {
  on_ui([this, label, png, done = std::move(done)] { do_snapshot(label, png, done); });
}

void WindowLayer::picture(const std::string& label, const std::filesystem::path& png,
                          std::function<void(bool)> done) {
  on_ui([this, label, png, done = std::move(done)] { do_picture(label, png, done); });
}

void end_web_view_processes() {
  // Every helper the engine started below this process, sandbox wrappers included.
  std::vector<platform::ProcessId> below = platform::process_children(platform::current_process_id());
  // The size is read on every pass while the loop appends grandchildren, so the whole tree is
  // walked breadth-first. An index is used because push_back can invalidate iterators.
  for (std::size_t i = 0; i < below.size(); ++i) {
    for (platform::ProcessId c : platform::process_children(below[i])) below.push_back(c);
  }
  for (platform::ProcessId pid : below) {
    // Only processes whose executable is named like WebKit are ended.
    if (platform::process_executable_named_like(pid, "WebKit")) platform::terminate_process(pid, true);
  }
}

void WindowLayer::click(const std::string& label, int button, int x, int y) {
  on_ui([this, label, button, x, y] { do_click(label, button, x, y); });
}

bool WindowLayer::key(const std::string& label, const std::string& accelerator) {
  // Waits for the result, so a timeout counts as a failed key press.
  return ask_ui<bool>([this, label, accelerator] { return do_key(label, accelerator); }, false);
}

void WindowLayer::clipboard_paste(const std::string& label, std::function<void(ClipboardPaste)> done) {
  on_ui([this, label, done = std::move(done)] { do_clipboard_paste(label, done); });
}

bool WindowLayer::confirm(const ConfirmSpec& spec) {
  if (auto scripted = scripted_confirm(spec)) return *scripted;
  // On the UI thread the answer could never come: the dialog needs the loop this thread runs.
  if (do_on_ui_thread()) return false;
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  // If do_confirm calls back more than once, only the first answer sets the promise. A second
  // set_value would throw.
  auto once = std::make_shared<std::once_flag>();
  do_post([this, spec, promise, once] {
    do_confirm(spec, [promise, once](bool yes) { std::call_once(*once, [&] { promise->set_value(yes); }); });
  });
  // The loop that would show the answer may end first (the program quits another way).
  while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (exiting_) return false;
  }
  return future.get();
}

void WindowLayer::bind(std::shared_ptr<const config::PermissionAuthority> permissions, CommandHandler handler) {
  // The permission authority and the handler are replaced together under the lock, so dispatch
  // always copies a matching pair.
  std::lock_guard lock(mutex_);
  permissions_ = std::move(permissions);
  handler_ = std::move(handler);
}

// Answers true when the command was a stock one and has been replied to. Otherwise the bound
// handler gets the call.
bool WindowLayer::stock_call(const PageCall& call, const PageReply& reply) {
  if (call.command == kStockDragCall) {
    do_start_drag(call.window);
    reply(true, nullptr);
    return true;
  }
  if (call.command == kStockListenCall) {
    // Listening needs no native work: the page keeps its own listeners once allowed.
    reply(true, nullptr);
    return true;
  }
  return false;
}

void WindowLayer::dispatch_page_call(const PageCall& call, PageReply raw_reply) {
  // Settles once whatever a handler does (a throw after its reply included).
  auto settled = std::make_shared<std::atomic<bool>>(false);
  // Only the first reply reaches the page. Later replies are dropped, including the failure sent
  // by the catch after a handler has already replied.
  const PageReply reply = [settled, raw_reply = std::move(raw_reply)](bool ok, nlohmann::json value) {
    if (!settled->exchange(true)) raw_reply(ok, std::move(value));
  };
  std::shared_ptr<const config::PermissionAuthority> permissions;
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    permissions = permissions_;
    handler = handler_;
  }
  // The two stock calls are checked under fixed permission keys. Every other call is checked under
  // its own command name.
  std::string key = call.command;
  if (call.command == kStockDragCall) key = kDragPermission;
  if (call.command == kStockListenCall) key = kCorePermission;
  // The refusal texts are the layer's own (no Chinese): the pages show their own fallbacks.
  if (!permissions || !permissions->allowed(key, call.window, call.page)) {
    reply(false, "command " + call.command + " not allowed");
    return;
  }
  try {
    if (stock_call(call, reply)) return;
    // A handler answering false means it does not know the command.
    if (!handler || !handler(call, reply)) reply(false, "command " + call.command + " not found");
  } catch (const std::exception& e) {
    reply(false, std::string("command failed: ") + e.what());
  }
}

WindowEvents WindowLayer::events_of(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto it = events_.find(label);
  // Unknown labels get empty events, and the stored events are returned as a copy.
  return it == events_.end() ? WindowEvents{} : it->second;
}

void WindowLayer::forget_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  events_.erase(label);
}

}  // namespace quorvel::shell
