#include "platform/folder_picker.h"
#include "platform/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "test_support.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  const test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const test::ScopedEnv display("DISPLAY", ":0");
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

// The save dialog proposes a place, asks before replacing a file, and answers the path typed.
TEST(FolderPicker, TheSaveDialogProposesAPlaceAndAnswersTheChosenPath) {
  test::TempDir bin;
  const test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  const test::ScopedEnv display("DISPLAY", ":0");
  ::unsetenv("QUORVEL_SCRIPTED_SAVE");
  const fs::path args = bin.path() / "args.txt";
  test::write_file(bin.path() / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() +
                                              "'\necho /home/u/图片/猫.png\n");
  ::chmod((bin.path() / "zenity").c_str(), 0755);
  const FolderPick pick = pick_save_path("/home/u/Downloads/quorvel-1.png", 20s);
  EXPECT_STREQ(outcome_name(pick.outcome), "chosen");
  EXPECT_EQ(pick.path, "/home/u/图片/猫.png");
  EXPECT_EQ(test::read_file(args),
            "--file-selection\n--save\n--confirm-overwrite\n--title=保存文件\n--filename=/home/u/Downloads/quorvel-1.png\n");
  // With a parent window the dialog is its modal child.
  pick_save_path("/home/u/a.png", 20s, "4194307");
  EXPECT_EQ(test::read_file(args),
            "--file-selection\n--save\n--confirm-overwrite\n--title=保存文件\n--filename=/home/u/a.png\n--modal\n"
            "--attach=4194307\n");

  // The scripted dialog notes each proposal; a chosen folder keeps the proposed name.
  const fs::path script = bin.path() / "save.txt";
  const test::ScopedEnv scripted("QUORVEL_SCRIPTED_SAVE", script.string());
  test::write_file(script, "chosen " + bin.path().string() + "\n");
  EXPECT_EQ(pick_save_path("/x/a.png", 20s).path, (bin.path() / "a.png").string());
  test::write_file(script, "cancelled\n");
  EXPECT_STREQ(outcome_name(pick_save_path("/x/b.png", 20s).outcome), "cancelled");
  EXPECT_EQ(test::read_file(script.string() + ".shown"), "/x/a.png\n/x/b.png\n");
}

TEST(UserFolders, DownloadsComeFromTheUserDirsFileThenTheHomeFolder) {
  test::TempDir home;
  std::map<std::string, std::string> vars{{"HOME", home.path().string()}};
  const EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(user_download_dir(env), home.path());
  fs::create_directories(home.path() / "Downloads");
  EXPECT_EQ(user_download_dir(env), home.path() / "Downloads");
  fs::create_directories(home.path() / "下载");
  fs::create_directories(home.path() / ".config");
  test::write_file(home.path() / ".config" / "user-dirs.dirs", "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
  EXPECT_EQ(user_download_dir(env), home.path() / "下载");
  // A named folder that is gone, or the home folder itself (a disabled entry), leaves the defaults.
  test::write_file(home.path() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/gone\"\n");
  EXPECT_EQ(user_download_dir(env), home.path() / "Downloads");
  vars.erase("HOME");
  EXPECT_EQ(user_download_dir(env), std::nullopt);
}

}  // namespace
}  // namespace quorvel::platform
