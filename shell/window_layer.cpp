#include "shell/window_layer.h"

namespace quorvel::shell {

bool WindowLayer::create_window(const WindowSpec& spec, WindowEvents events) {
  {
    std::lock_guard lock(mutex_);
    events_[spec.label] = std::move(events);
  }
  if (do_create_window(spec)) return true;
  forget_window(spec.label);
  return false;
}

void WindowLayer::bind(std::shared_ptr<const config::PermissionAuthority> permissions, CommandHandler handler) {
  std::lock_guard lock(mutex_);
  permissions_ = std::move(permissions);
  handler_ = std::move(handler);
}

void WindowLayer::dispatch_page_call(const PageCall& call, PageReply reply) {
  std::shared_ptr<const config::PermissionAuthority> permissions;
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    permissions = permissions_;
    handler = handler_;
  }
  // The refusal texts are the layer's own (no Chinese): the pages show their own fallbacks.
  if (!permissions || !permissions->allowed(call.command, call.window, call.page)) {
    reply(false, "command " + call.command + " not allowed");
    return;
  }
  try {
    if (!handler || !handler(call, reply)) reply(false, "command " + call.command + " not found");
  } catch (const std::exception& e) {
    reply(false, std::string("command failed: ") + e.what());
  }
}

WindowEvents WindowLayer::events_of(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto it = events_.find(label);
  return it == events_.end() ? WindowEvents{} : it->second;
}

void WindowLayer::forget_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  events_.erase(label);
}

}  // namespace quorvel::shell
