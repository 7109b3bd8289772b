#include "platform/folder_picker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "test_support.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const char* outcome_name(FolderPick::Outcome o) {
  switch (o) {
    case FolderPick::Outcome::Chosen: return "chosen";
    case FolderPick::Outcome::Cancelled: return "cancelled";
    case FolderPick::Outcome::Failed: return "failed";
    case FolderPick::Outcome::TimedOut: return "timed out";
    case FolderPick::Outcome::Unsupported: return "unsupported";
  }
  return "?";
}

// A stand-in zenity on PATH: each case is the body of its shell script.
TEST(FolderPicker, ZenityAnswersBecomeOutcomes) {
  test::TempDir bin;
  const ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const ScopedEnv display("DISPLAY", ":0");
  ::unsetenv("QUORVEL_SCRIPTED_PICKER");
  const fs::path start = bin.path() / "start";

  struct Case {
    const char* script;
    FolderPick::Outcome outcome;
    std::string path;
  };
  const Case cases[] = {
      // The start folder reaches zenity with a trailing separator; the answer loses its line end.
      {R"(for a; do case "$a" in --filename=*) printf '%s\n' "${a#--filename=}";; esac; done)",
       FolderPick::Outcome::Chosen, start.string() + "/"},
      {"echo 'Gtk-Message: GtkDialog mapped without a transient parent.' >&2; exit 1", FolderPick::Outcome::Cancelled, ""},
      {"echo '(zenity:1): Gtk-WARNING **: cannot open display: :0' >&2; exit 1", FolderPick::Outcome::Failed, ""},
      {"exit 0", FolderPick::Outcome::Cancelled, ""},
      {"exit 5", FolderPick::Outcome::Failed, ""},
      {"kill -9 $$", FolderPick::Outcome::Failed, ""},
  };
  for (const Case& c : cases) {
    test::write_file(bin.path() / "zenity", std::string("#!/bin/sh\n") + c.script + "\n");
    ::chmod((bin.path() / "zenity").c_str(), 0755);
    ASSERT_TRUE(folder_picker_available());
    const FolderPick pick = pick_folder(start, 20s);
    EXPECT_STREQ(outcome_name(pick.outcome), outcome_name(c.outcome)) << c.script;
    EXPECT_EQ(pick.path, c.path) << c.script;
  }
}

}  // namespace
}  // namespace quorvel::platform
