// The shell's small result type: a value, or a Chinese message for the user.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quorvel::shell {

// A value or the message that says why there is none.
template <typename T>
struct Result {
  std::optional<T> value;
  std::string error;

  static Result ok(T v) { return Result{std::move(v), {}}; }
  static Result fail(std::string message) { return Result{std::nullopt, std::move(message)}; }
  explicit operator bool() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  const T* operator->() const { return &*value; }
};

}  // namespace quorvel::shell
