// Small helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace quorvel::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object and restores it afterwards, also
// when an assertion ends the test early.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// How long a test waits for something that must come soon (the stand-in engine starting or running a
// small job, a thread ending): seconds at rest, far longer on a heavily loaded machine. Every such
// wait uses this one limit.
inline constexpr std::chrono::seconds kWaitLimit{90};

// Polls `condition` every 100 ms until it holds or kWaitLimit passes; a wait that runs out fails
// naming `what` (what is waited for: "the job to run").
::testing::AssertionResult eventually(std::string_view what, const std::function<bool()>& condition);

void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);
// The names of a folder's entries, sorted.
std::vector<std::string> file_names(const std::filesystem::path& folder);
// The id of a process that has ended and been waited for.
platform::ProcessId ended_process_id();

}  // namespace quorvel::test
