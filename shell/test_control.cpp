/*
 * A line-based control server for the window tests. The constructor starts a thread running serve.
 * serve takes one connection at a time, reads one line, passes it to answer and writes back one
 * line. answer splits the line into a verb, a window label and the rest. It maps each verb onto a
 * WindowLayer call, or onto a JSON dump of a window's state or the shared flags. The destructor
 * stops the loop, joins the thread and removes the socket file.
 */
#include "shell/test_control.h"

#include <cstdio>
#include <filesystem>
#include <future>

#include "shell/app.h"

namespace quorvel::shell {

namespace {
// How long a client may take to send its line, and how long the reply may take to go out.
constexpr auto kLineWait = std::chrono::seconds(5);
constexpr std::size_t kLineLimit = 64 * 1024;
}  // namespace

// thread_ is declared last, so every other member is built before serve starts running on the new
// thread.
TestControl::TestControl(ShellApp& app, std::string path, platform::Socket listener)
    : app_(app), path_(std::move(path)), listener_(std::move(listener)), thread_([this] { serve(); }) {}

TestControl::~TestControl() {
  // stop_ is set before the listener is stopped, so an accept that then fails in serve sees stop_
  // and returns instead of looping.
  stop_ = true;
  platform::stop_accepting(listener_);
  thread_.join();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

// For "click main 1 10 20" this gives verb "click", label "main" and arg "1 10 20". A line without
// spaces leaves label and arg empty.
std::string TestControl::answer(const std::string& line) {
  const auto space = line.find(' ');
  const std::string verb = line.substr(0, space);
  std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  const auto space2 = rest.find(' ');
  const std::string label = rest.substr(0, space2);
  const std::string arg = space2 == std::string::npos ? "" : rest.substr(space2 + 1);
  WindowLayer& windows = app_.windows();
  if (verb == "close") {
    windows.close(label);
    return "ok";
  }
  if (verb == "state") {
    const auto s = windows.window_state(label);
    // The literal "null" marks a label with no window state.
    if (!s) return "null";
    return nlohmann::json{{"visible", s->visible}, {"minimized", s->minimized}, {"title", s->title}, {"url", s->url},
                          {"menu_shown", s->menu_shown}}
        .dump();
  }
  if (verb == "flags") {
    const SharedState& st = app_.state();
    return nlohmann::json{{"quitting", st.quitting.load()}, {"main_window_shown", st.main_window_shown.load()},
                          {"exit_dialog_ack", st.exit_dialog_ack.load()}}
        .dump();
  }
  if (verb == "click") {
    // "click <label> <button> <x> <y>"
    int button = 0, x = 0, y = 0;
    // All three numbers must parse, or nothing is clicked.
    if (std::sscanf(arg.c_str(), "%d %d %d", &button, &x, &y) != 3) return "fail";
    windows.click(label, button, x, y);
    return "ok";
  }
  // "key <label> <accelerator>", e.g. "key main <Control>v"
  if (verb == "key") return windows.key(label, arg) ? "ok" : "fail";
  if (verb == "eval") return windows.eval(label, arg) ? "ok" : "fail";
  // "snapshot <label> <png>": the page; "picture <label> <png>": the whole window.
  if (verb == "snapshot" || verb == "picture") {
    // The promise lives in a shared_ptr, so the callback can still set it after answer has given
    // up waiting and returned.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    auto saved = [done](bool ok) { done->set_value(ok); };
    if (verb == "snapshot") {
      windows.snapshot(label, arg, saved);
    } else {
      windows.picture(label, arg, saved);
    }
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "fail";
    return result.get() ? "ok" : "fail";
  }
  return "unknown";
}

void TestControl::serve() {
  while (!stop_) {
    platform::Accepted client = platform::accept_connection(listener_);
    if (client.error) {
      if (stop_) return;
      continue;
    }
    // A line that does not arrive in time or runs past the limit drops the client without a reply.
    const auto line = platform::receive_line(client.socket, kLineWait, kLineLimit);
    if (!line) continue;
    std::string reply;
    try {
      reply = answer(*line) + "\n";
    } catch (const std::exception& e) {
      reply = std::string("error ") + e.what() + "\n";
    }
    (void)client.socket.send_all(reply, kLineWait);
  }
}

std::unique_ptr<TestControl> start_test_control(ShellApp& app, const std::string& path) {
  platform::Socket listener;
  // The backlog is 8. Any error from listen_local yields no control at all.
  if (platform::listen_local(path, 8, listener)) return nullptr;
  return std::make_unique<TestControl>(app, path, std::move(listener));
}

}  // namespace quorvel::shell
