// One running desktop shell per user: the first start holds a per-user name;
// a later start hands its arguments to the holder and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// The claim on the single-instance name, held by the first start for its whole life.
class SingleInstance {
 public:
  enum class Outcome {
    First,       // this process holds the name
    Forwarded,   // another instance of this user holds it and received our arguments
    Unavailable  // the name could not be used (held by another user, socket failure): run unguarded
  };
  using Callback = std::function<void(std::vector<std::string> args)>;

  // Claims `key` for the calling user, or hands `args` to the instance that holds it.
  static SingleInstance acquire(std::string_view key, const std::vector<std::string>& args);

  SingleInstance(SingleInstance&&) noexcept;
  SingleInstance& operator=(SingleInstance&&) noexcept;
  ~SingleInstance();

  Outcome outcome() const { return outcome_; }
  // First instance only: delivers each later start's arguments to `callback`, on a thread of its own.
  void listen(Callback callback);

 private:
  struct Listener;
  SingleInstance() = default;
  Outcome outcome_ = Outcome::Unavailable;
  int fd_ = -1;
  std::unique_ptr<Listener> listener_;
};

}  // namespace quorvel::platform
