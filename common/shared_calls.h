// Calls that are already running, by key: a caller arriving meanwhile waits for that call's
// answer (or its exception) instead of making its own. Once a call has answered, the next
// caller runs a fresh one.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

namespace quorvel {

template <typename Value>
class SharedCalls {
 public:
  Value run(const std::string& key, const std::function<Value()>& call) {
    std::shared_future<Value> shared;
    std::promise<Value> mine;
    bool leader = false;
    {
      std::lock_guard guard(lock_);
      auto it = running_.find(key);
      if (it != running_.end()) {
        shared = it->second.answer;
        ++it->second.joined;
      } else {
        shared = mine.get_future().share();
        running_.emplace(key, Running{shared, 0});
        leader = true;
      }
    }
    if (leader) {
      try {
        mine.set_value(call());
      } catch (...) {
        mine.set_exception(std::current_exception());
      }
      std::lock_guard guard(lock_);
      running_.erase(key);
    }
    return shared.get();
  }

  // How many callers wait on the call now running for `key` besides its own caller.
  int joined(const std::string& key) {
    std::lock_guard guard(lock_);
    auto it = running_.find(key);
    return it == running_.end() ? 0 : it->second.joined;
  }

 private:
  struct Running {
    std::shared_future<Value> answer;
    int joined;
  };
  std::mutex lock_;
  std::map<std::string, Running> running_;
};

}  // namespace quorvel
