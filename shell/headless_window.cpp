/*
 * Simulates a window layer without a display: windows are entries in a label-keyed map, and each
 * hook appends a line to a journal that callers can read back through journal(). do_run makes the
 * calling thread the UI thread and drains a task queue until do_exit sets a code. do_post feeds
 * that queue, and sync runs a task on the UI thread and waits for it. The request_*, load_page and
 * start_download methods stand in for toolkit events by running the window's handlers through
 * sync. A hook called from any other thread is counted and journaled, and does nothing else.
 */
#include "shell/headless_window.h"

#include <fstream>
#include <future>

namespace quorvel::shell {

// std::mutex is not recursive, so this must not be called while mutex_ is held; callers journal
// only after with_window or their own lock scope has returned.
void HeadlessWindowLayer::note(std::string entry) const {
  std::lock_guard lock(mutex_);
  journal_.push_back(std::move(entry));
}

// do_on_ui_thread releases mutex_ before this takes it again, so the two locks never nest.
bool HeadlessWindowLayer::ui_only(std::string_view hook) const {
  if (do_on_ui_thread()) return true;
  std::lock_guard lock(mutex_);
  ++off_thread_;
  journal_.push_back("off-ui-thread " + std::string(hook));
  return false;
}

int HeadlessWindowLayer::off_thread_calls() const {
  std::lock_guard lock(mutex_);
  return off_thread_;
}

// Until do_run stores an id, ui_thread_ holds a default id that matches no running thread, so
// every UI-only hook fails.
bool HeadlessWindowLayer::do_on_ui_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == ui_thread_;
}

// `change` runs under mutex_, so it may only edit fields; journaling and handlers come after this
// returns.
bool HeadlessWindowLayer::with_window(const std::string& label, const std::function<void(Window&)>& change) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return false;
  change(it->second);
  return true;
}

// On the UI thread the task runs inline, because posting and then waiting would block the only
// thread that drains the queue. Elsewhere the by-reference captures stay valid because this frame
// waits until the promise is set, and that happens only after task() returns.
void HeadlessWindowLayer::sync(const std::function<void()>& task) {
  if (do_on_ui_thread()) {
    task();
    return;
  }
  std::promise<void> done;
  do_post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

// For an unknown label nothing is journaled and no page_loaded handler runs.
void HeadlessWindowLayer::load_page(const std::string& label, const std::string& url) {
  sync([&] {
    if (!with_window(label, [&](Window& w) { w.url = url; })) return;
    note("loaded " + label + " " + url);
    if (auto handler = events_of(label).page_loaded) handler(url);
  });
}

// With no navigation handler the choice stays Allow and the URL is applied; any other answer
// leaves the stored url as it was.
Navigation HeadlessWindowLayer::request_navigation(const std::string& label, const std::string& url) {
  Navigation choice = Navigation::Allow;
  sync([&] {
    auto handler = events_of(label).navigation;
    if (handler) choice = handler(url);
    if (choice == Navigation::Allow) with_window(label, [&](Window& w) { w.url = url; });
  });
  return choice;
}

void HeadlessWindowLayer::request_new_window(const std::string& label, const std::string& url) {
  sync([&] {
    if (auto handler = events_of(label).new_window) handler(url);
  });
}

// A close_requested handler that returns true keeps the window and makes this return false.
bool HeadlessWindowLayer::request_close(const std::string& label) {
  bool closed = false;
  sync([&] {
    if (!do_has_window(label)) return;
    note("close-request " + label);
    if (auto handler = events_of(label).close_requested; handler && handler()) return;
    do_destroy(label);
    closed = true;
  });
  return closed;
}

void HeadlessWindowLayer::page_call(const PageCall& call, PageReply reply) {
  sync([&] { dispatch_page_call(call, reply); });
}

// The first download gets id 1. The promise and once_flag are shared so the callback may be kept
// and called after this method returns. call_once makes the first answer win and ignores the rest,
// since a second set_value would throw.
std::optional<DownloadTarget> HeadlessWindowLayer::start_download(const std::string& label, const std::string& url,
                                                                  const std::string& suggested, const std::string& bytes,
                                                                  std::chrono::milliseconds limit) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++downloads_;
  }
  const DownloadStart start{id, url, suggested};
  auto decided = std::make_shared<std::promise<std::optional<DownloadTarget>>>();
  auto once = std::make_shared<std::once_flag>();
  bool asked = false;
  sync([&] {
    note("download " + label + " " + suggested);
    auto handler = events_of(label).download_started;
    if (!handler) return;
    asked = true;
    handler(start, [decided, once](std::optional<DownloadTarget> target) {
      std::call_once(*once, [&] { decided->set_value(std::move(target)); });
    });
  });
  std::optional<DownloadTarget> target;
  // The wait happens outside sync, so the handler may answer later from another thread. An answer
  // that arrives after `limit` is dropped, and the download counts as cancelled.
  if (asked) {
    auto answer = decided->get_future();
    if (answer.wait_for(limit) == std::future_status::ready) target = answer.get();
  }
  // Cancelled stays the outcome when there is no handler, the wait times out, or the answer is
  // nullopt.
  DownloadEnd end{id, url, suggested, DownloadEnd::Outcome::Cancelled, {}, {}};
  if (target) {
    end.path = target->path;
    std::error_code ec;
    std::ofstream out;
    // An existing file without overwrite leaves `out` unopened, so the outcome is WriteFailed even
    // though the target is still returned. If exists() fails, it reports false through `ec` and
    // the file is opened.
    if (target->overwrite || !std::filesystem::exists(target->path, ec)) out.open(target->path, std::ios::binary);
    out << bytes;
    end.outcome = out && out.is_open() ? DownloadEnd::Outcome::Saved : DownloadEnd::Outcome::WriteFailed;
  }
  // download_finished fires for every outcome, cancelled ones included.
  sync([&] {
    if (auto handler = events_of(label).download_finished) handler(end);
  });
  return target;
}

void HeadlessWindowLayer::set_confirm_answer(bool yes) {
  std::lock_guard lock(mutex_);
  confirm_answer_ = yes;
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

// The thread is recorded before setup so that hooks called from setup pass ui_only. If setup
// fails, this returns 1 and on_exit is skipped. The loop stops only once an exit code is set and
// the queue is empty, so tasks posted before exit still run. Exceptions from tasks are swallowed.
int HeadlessWindowLayer::do_run(const std::function<bool()>& setup, const std::function<void()>& on_exit) {
  {
    std::lock_guard lock(mutex_);
    ui_thread_ = std::this_thread::get_id();
  }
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

// Only the first exit code is kept; later calls just wake the loop.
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

// A duplicate label is refused and the existing window is left untouched; the journal line comes
// after the lock is released.
bool HeadlessWindowLayer::do_create_window(const WindowSpec& spec) {
  if (!ui_only("create_window")) return false;
  {
    std::lock_guard lock(mutex_);
    if (windows_.count(spec.label)) return false;
    windows_[spec.label] = Window{spec, spec.url, spec.title, spec.visible, false, false};
  }
  note("create " + spec.label);
  return true;
}

bool HeadlessWindowLayer::do_has_window(const std::string& label) const {
  if (!ui_only("has_window")) return false;
  std::lock_guard lock(mutex_);
  return windows_.count(label) > 0;
}

// Each state hook journals only on the UI thread and only when the label exists.
void HeadlessWindowLayer::do_show(const std::string& label) {
  if (ui_only("show") && with_window(label, [](Window& w) { w.visible = true; })) note("show " + label);
}

void HeadlessWindowLayer::do_hide(const std::string& label) {
  if (ui_only("hide") && with_window(label, [](Window& w) { w.visible = false; })) note("hide " + label);
}

void HeadlessWindowLayer::do_focus(const std::string& label) {
  if (ui_only("focus") && with_window(label, [](Window& w) { w.focused = true; })) note("focus " + label);
}

void HeadlessWindowLayer::do_set_minimized(const std::string& label, bool minimized) {
  if (ui_only("set_minimized") && with_window(label, [&](Window& w) { w.minimized = minimized; }))
    note((minimized ? "minimize " : "unminimize ") + label);
}

// Unlike do_destroy, this asks close_requested first, and a true answer keeps the window.
void HeadlessWindowLayer::do_close(const std::string& label) {
  if (!ui_only("close") || !do_has_window(label)) return;
  note("close-request " + label);
  if (auto handler = events_of(label).close_requested; handler && handler()) return;
  do_destroy(label);
}

// The entry is erased before destroyed fires, so the handler already sees the window gone, and a
// second destroy of the same label does nothing.
void HeadlessWindowLayer::do_destroy(const std::string& label) {
  if (!ui_only("destroy")) return;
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
  if (ui_only("set_title") && with_window(label, [&](Window& w) { w.title = title; }))
    note("title " + label + " " + title);
}

bool HeadlessWindowLayer::do_navigate(const std::string& label, const std::string& url) {
  if (!ui_only("navigate") || !with_window(label, [&](Window& w) { w.url = url; })) return false;
  note("navigate " + label + " " + url);
  return true;
}

// Only journaled; no script runs.
bool HeadlessWindowLayer::do_eval(const std::string& label, const std::string& script) {
  if (!ui_only("eval") || !do_has_window(label)) return false;
  note("eval " + label + " " + script);
  return true;
}

// Journaled with the payload serialized as compact JSON.
bool HeadlessWindowLayer::do_emit(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  if (!ui_only("emit") || !do_has_window(label)) return false;
  note("emit " + label + " " + event + " " + payload.dump());
  return true;
}

std::optional<std::string> HeadlessWindowLayer::do_current_url(const std::string& label) const {
  if (!ui_only("current_url")) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.url;
}

std::optional<WindowState> HeadlessWindowLayer::do_window_state(const std::string& label) const {
  if (!ui_only("window_state")) return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return WindowState{it->second.visible, it->second.minimized, it->second.title, it->second.url};
}

void HeadlessWindowLayer::set_clipboard_paste(ClipboardPaste picture) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(picture);
}

// Off the UI thread, `done` gets an Unreadable result without reading the stored clipboard. On it,
// a copy is taken under the lock so `done` runs unlocked.
void HeadlessWindowLayer::do_clipboard_paste(const std::string& label, std::function<void(ClipboardPaste)> done) {
  if (!ui_only("clipboard_paste"))
    return done(ClipboardPaste{.outcome = ClipboardPaste::Outcome::Unreadable, .png = {}, .text = std::nullopt});
  note("clipboard " + label);
  ClipboardPaste picture;
  {
    std::lock_guard lock(mutex_);
    picture = clipboard_;
  }
  done(std::move(picture));
}

void HeadlessWindowLayer::do_start_drag(const std::string& label) {
  if (ui_only("start_drag")) note("drag " + label);
}

// The answer is whatever set_confirm_answer stored last, and off the UI thread it is always false.
void HeadlessWindowLayer::do_confirm(const ConfirmSpec& spec, std::function<void(bool)> answer) {
  if (!ui_only("confirm")) return answer(false);
  note("confirm " + spec.title);
  bool yes;
  {
    std::lock_guard lock(mutex_);
    yes = confirm_answer_;
  }
  answer(yes);
}

}  // namespace quorvel::shell
