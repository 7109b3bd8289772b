/*
 * Drives the shell through a ShellWorld fixture. It covers the hand-over from the splash to the
 * main window, the launcher page's configuration and boot stages, the main window's navigation
 * rules, and saving downloads. Order is checked in the window journal, a list of strings that
 * records each window operation. Results that arrive later are awaited with eventually under a
 * time limit. Download tests steer the save dialog through a script file named by
 * QUORVEL_SCRIPTED_SAVE, and they read what the page was told from the eval entries in the
 * journal.
 */
#include "shell/windows.h"

#include <gtest/gtest.h>

#include "shell_world.h"

namespace quorvel::shell {
namespace {

using testing::ShellWorld;
using testing::eventually;
namespace fs = std::filesystem;

// When no entry matches, this returns journal.size(). A missing entry then sorts after every found
// one, and a check against the size catches it.
std::size_t index_of(const std::vector<std::string>& journal, const std::string& prefix) {
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (journal[i].starts_with(prefix)) return i;
  }
  return journal.size();
}

TEST(HandOver, TheBackendPageLoadingEarlyStillKeepsTheSplashItsMinimumTime) {
  ShellWorld w;
  const auto start = w.app().handover_start();
  // The backend page loads only 100 ms after the hand-over starts, so the splash must still hold
  // its minimum time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  w.windows().load_page("main", w.backend_url());
  ASSERT_TRUE(eventually([&] { return w.state().main_window_shown.load(); }, std::chrono::seconds(5)));
  // The main window may not appear sooner than kSplashMinimum plus kShowDelay after the hand-over
  // start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSplashMinimum + kShowDelay);
  ASSERT_TRUE(eventually([&] { return !w.windows().window("splash"); }, std::chrono::seconds(2)));
  const auto journal = w.windows().journal();
  const auto progress = index_of(journal, "emit splash splash:progress {\"label\":\"准备就绪，即将进入\",\"value\":100");
  const auto shown = index_of(journal, "show main");
  const auto focused = index_of(journal, "focus main");
  const auto closed = index_of(journal, "close-request splash");
  // The required order is final progress, show main, focus main, and then the splash's close
  // request.
  EXPECT_LT(progress, shown);
  EXPECT_LT(shown, focused);
  EXPECT_LT(focused, closed);
  // This also proves the close request was found at all.
  EXPECT_LT(closed, journal.size());
  EXPECT_EQ(w.windows().window("main")->title, "羽澄 Quorvel - AI 图像创作工作台");
  EXPECT_NE(w.log().find("Main window shown"), std::string::npos);
  EXPECT_EQ(w.windows().off_thread_calls(), 0);
}

TEST(HandOver, TheOnboardingStageOfTheLauncherPageIsReady) {
  ShellWorld w;
  // A known stage other than onboarding is accepted but does not mark boot as ready.
  EXPECT_EQ(w.call("main", testing::kLauncherUrl, "launcher_boot_stage", {{"stage", "hardware"}}).first, true);
  EXPECT_FALSE(w.state().boot_signal.ready);
  w.call("main", testing::kLauncherUrl, "launcher_boot_stage", {{"stage", "Onboarding"}});  // no stage: letter case
  EXPECT_FALSE(w.state().boot_signal.ready);
  // Only the exact lower-case onboarding stage sets the boot signal, and the main window is then
  // shown.
  w.call("main", testing::kLauncherUrl, "launcher_boot_stage", {{"stage", "onboarding"}});
  EXPECT_TRUE(w.state().boot_signal.ready);
  ASSERT_TRUE(eventually([&] { return w.state().main_window_shown.load(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(w.journal_has(R"(emit splash splash:progress {"label":"正在检查本机设备","value":45,"version":"1.1.0"})"));
}

TEST(HandOver, TheLauncherConfigurationAddsVersionAndPortableFlag) {
  ShellWorld w;
  // The reply adds version and portableRuntime to what is read from the settings.
  const auto [ok, config] = w.call("main", testing::kLauncherUrl, "launcher_config");
  EXPECT_TRUE(ok);
  EXPECT_EQ(config["version"], "1.1.0");
  EXPECT_EQ(config["portableRuntime"], false);
  EXPECT_EQ(config["needsOnboarding"], true);
}

TEST(HandOver, TheLauncherPageIsSentOnlyTheMembersItReads) {
  ShellWorld w;
  struct Case {
    const char* name;
    nlohmann::json file;
    nlohmann::json sent;  // without version and portableRuntime
  };
  // Each case writes desktop-settings.json and compares the reply with the two added members
  // removed. A recorded deviceKey turns needsOnboarding false whatever the file says. A root of
  // the wrong type comes back as an empty string, a deviceKey of the wrong type is dropped, and
  // unread members such as kept never reach the page.
  const Case cases[] = {
      {"every member of the file",
       {{"root", "/e/ComfyUI"}, {"verifiedRoot", "/e/ComfyUI"}, {"deviceKey", "k1"}, {"backendConfigDir", "/c"},
        {"needsOnboarding", true}, {"kept", {{"big", std::string(1000, 'x')}}}},
       {{"root", "/e/ComfyUI"}, {"deviceKey", "k1"}, {"needsOnboarding", false}}},
      {"no device recorded", {{"root", "/e/ComfyUI"}}, {{"root", "/e/ComfyUI"}, {"needsOnboarding", true}}},
      {"members of other types", {{"root", {1, 2}}, {"deviceKey", {{"a", 1}}}}, {{"root", ""}, {"needsOnboarding", true}}},
  };
  for (const Case& c : cases) {
    test::write_file(w.state().desktop_data_dir / "desktop-settings.json", c.file.dump());
    auto [ok, config] = w.call("main", testing::kLauncherUrl, "launcher_config");
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(config["version"], "1.1.0") << c.name;
    EXPECT_EQ(config["portableRuntime"], false) << c.name;
    config.erase("version");
    config.erase("portableRuntime");
    EXPECT_EQ(config, c.sent) << c.name;
  }
}

TEST(HandOver, ClosingTheSplashBeforeTheHandOverQuitsAndAfterItDoesNot) {
  {
    ShellWorld w;
    // Closing the splash before boot is ready makes the shell quit, and the main window then goes
    // away.
    w.windows().request_close("splash");
    ASSERT_TRUE(eventually([&] { return w.state().quitting.load(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(eventually([&] { return !w.windows().window("main"); }, std::chrono::seconds(10)));
  }
  ShellWorld w;
  // After the hand-over the splash closes on its own. The 200 ms wait gives a late quit the chance
  // to show up.
  signal_boot_ready(w.state());
  ASSERT_TRUE(eventually([&] { return !w.windows().window("splash"); }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(w.state().quitting);
}

TEST(MainWindow, NavigationStaysOnShellPagesAndSendsLinksOutside) {
  ShellWorld w;
  // Links to this port are opened outside, never in the window.
  w.state().comfy_port = 18888;
  // The scripted opener named in the environment writes each link it sends outside to this file,
  // one per line.
  const fs::path opened = w.dir() / "opened.txt";
  ::setenv("QUORVEL_SCRIPTED_OPENER", opened.c_str(), 1);
  using enum Navigation;
  struct Case {
    std::string url;
    Navigation choice;
    bool opened;
  };
  // The backend port is used to build localhost addresses that differ from the backend URL only in
  // how the host is written.
  const std::string port = std::to_string(w.state().backend_port.load());
  // The page's own data is downloaded only from the backend page; blob: addresses only of its origin.
  const std::vector<Case> on_launcher = {{"data:text/plain,x", Refuse, false},
                                         {"blob:" + w.backend_url() + "0b1c", Refuse, false}};
  // While main still shows the launcher, data: and blob: addresses are refused rather than
  // downloaded.
  for (const Case& c : on_launcher) EXPECT_EQ(w.windows().request_navigation("main", c.url), c.choice) << c.url;
  // Only the packaged page and the backend URL itself are allowed. Appending a 0 to the port makes
  // a different port, for example 8795 becomes 87950, and that is refused. blob: of the backend
  // origin in any letter case and data: images become downloads. http and https links elsewhere
  // are refused in the window but opened outside, and ftp is only refused.
  const std::vector<Case> cases = {{"quorvel://localhost/launcher.html", Allow, false},
                                   {w.backend_url() + "?tab=1", Allow, false},
                                   {w.backend_url().substr(0, w.backend_url().size() - 1) + "0/", Refuse, false},
                                   {"http://localhost:" + port + "/", Refuse, false},
                                   {"blob:" + w.backend_url() + "0b1c", Download, false},
                                   {"BLOB:" + w.backend_url() + "0b1c", Download, false},
                                   {"data:image/png;base64,iVBORw0KGgo=", Download, false},
                                   {"blob:http://localhost:" + port + "/0b1c", Refuse, false},
                                   {"blob:quorvel://localhost/0b1c", Refuse, false},
                                   {"blob:null/0b1c", Refuse, false},
                                   {"https://example.com/docs?a=1&b=2", Refuse, true},
                                   {"http://localhost:18888/", Refuse, true},
                                   {"ftp://example.com/", Refuse, false}};
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_EQ(w.windows().request_navigation("main", c.url), c.choice) << c.url;
    if (c.opened) expected += c.url + "\n";
  }
  w.windows().request_new_window("main", "https://example.com/new");
  // Only the https new window is sent outside. The plain http one is not.
  w.windows().request_new_window("main", "http://example.com/plain");
  expected += "https://example.com/new\n";
  ::unsetenv("QUORVEL_SCRIPTED_OPENER");
  // The file is polled until it lists the opened URLs in order, since the opener writes them after
  // the calls return.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(opened) && test::read_file(opened) == expected; },
                         std::chrono::seconds(3)))
      << (std::filesystem::exists(opened) ? test::read_file(opened) : "(nothing opened)");
}

TEST(Downloads, NamesAreCleanedAndNeverOverwrite) {
  test::TempDir dir;
  const fs::path out = dir / "out";
  fs::create_directories(out);
  test::write_file(dir / "download-settings.json",
                   nlohmann::json{{"enabled", true}, {"download_dir", "  " + out.string() + " "}}.dump());
  // The spaces around download_dir are trimmed. ':' and '?' become '_' and the extension is kept.
  EXPECT_EQ(download_destination(dir.path(), "a:b?.PNG"), out / "a_b_.PNG");
  test::write_file(out / "a_b_.PNG", "");
  // When the name is taken, " (1)" goes before the extension instead of overwriting the file.
  EXPECT_EQ(download_destination(dir.path(), "a:b?.PNG"), out / "a_b_ (1).PNG");
  // A name of only dots and spaces falls back to Quorvel.png. An empty name falls back too, and is
  // numbered once Quorvel.png exists.
  EXPECT_EQ(download_destination(dir.path(), " . . "), out / "Quorvel.png");
  test::write_file(out / "Quorvel.png", "");
  EXPECT_EQ(download_destination(dir.path(), ""), out / "Quorvel (1).png");
  // A name without an extension gets .png.
  EXPECT_EQ(download_destination(dir.path(), "notes"), out / "notes.png");
  // Control characters and '|' are replaced as well.
  EXPECT_EQ(download_destination(dir.path(), "x\x01y|z.jpg"), out / "x_y_z.jpg");

  test::write_file(dir / "download-settings.json",
                   nlohmann::json{{"enabled", true}, {"download_dir", (dir / "gone").string()}}.dump());
  // A missing folder, downloads turned off, or settings that are not JSON each give no
  // destination.
  EXPECT_FALSE(download_destination(dir.path(), "a.png"));
  test::write_file(dir / "download-settings.json", nlohmann::json{{"enabled", false}, {"download_dir", out.string()}}.dump());
  EXPECT_FALSE(download_destination(dir.path(), "a.png"));
  test::write_file(dir / "download-settings.json", "not json");
  EXPECT_FALSE(download_destination(dir.path(), "a.png"));
}

// What the main window's page is told about its downloads (the scripts the shell ran in it).
std::vector<nlohmann::json> settled_downloads(ShellWorld& w) {
  // Each settled download is an eval entry that calls this page function with one JSON object. The
  // object is the text between the prefix and the final closing parenthesis.
  static constexpr std::string_view kPrefix = "eval main window.__quorvelDownloadSettled&&window.__quorvelDownloadSettled(";
  std::vector<nlohmann::json> told;
  for (const std::string& entry : w.windows().journal()) {
    if (entry.starts_with(kPrefix)) told.push_back(nlohmann::json::parse(entry.substr(kPrefix.size(), entry.size() - kPrefix.size() - 1)));
  }
  return told;
}

TEST(Downloads, WithoutADefaultFolderTheSaveDialogDecidesAndThePageHearsHowItEnded) {
  ShellWorld w;
  const fs::path home = w.dir() / "home";
  const fs::path chosen = w.dir() / "chosen";
  fs::create_directories(home / "Downloads");
  fs::create_directories(chosen);
  // Because this name is taken in Downloads, the first proposal is numbered.
  test::write_file(home / "Downloads" / "a_b_.png", "taken");
  const fs::path script = w.dir() / "save.txt";
  std::optional<test::ScopedEnv> user_home, scripted_save;
  user_home.emplace("HOME", home.string());
  scripted_save.emplace("QUORVEL_SCRIPTED_SAVE", script.string());
  const std::string blob = "blob:" + w.backend_url() + "0b1c";
  const auto download = [&](const std::string& answer, const std::string& suggested) {
    // The script's single line is the dialog's answer: chosen with a path, cancelled, or timeout.
    test::write_file(script, answer + "\n");
    return w.windows().start_download("main", blob, suggested, "bytes", std::chrono::seconds(10));
  };

  // A folder chosen in the dialog keeps the proposed name; a file chosen may be replaced.
  const auto first = download("chosen " + chosen.string(), "a:b?");
  ASSERT_TRUE(first);
  // Choosing a folder keeps the proposed name, which was already numbered because a_b_.png exists
  // in Downloads.
  EXPECT_EQ(first->path, chosen / "a_b_ (1).png");
  EXPECT_EQ(test::read_file(chosen / "a_b_ (1).png"), "bytes");
  test::write_file(chosen / "mine.png", "old");
  const auto second = download("chosen " + (chosen / "mine.png").string(), "quorvel-x.png");
  ASSERT_TRUE(second);
  // Choosing an existing file counts as agreeing to replace it.
  EXPECT_TRUE(second->overwrite);
  EXPECT_EQ(test::read_file(chosen / "mine.png"), "bytes");
  // Cancelled or failed: nothing is written and the page hears it was not saved.
  EXPECT_FALSE(download("cancelled", "quorvel-y.png"));
  EXPECT_FALSE(download("timeout", "quorvel-z.png"));
  scripted_save.reset();
  user_home.reset();

  // The dialog proposed the user's Downloads folder first (never a taken name), then the last folder chosen.
  EXPECT_EQ(test::read_file(fs::path(script.string() + ".shown")),
            (home / "Downloads" / "a_b_ (1).png").string() + "\n" + (chosen / "quorvel-x.png").string() + "\n" +
                (chosen / "quorvel-y.png").string() + "\n" + (chosen / "quorvel-z.png").string() + "\n");
  EXPECT_FALSE(fs::exists(chosen / "quorvel-y.png"));
  EXPECT_FALSE(fs::exists(chosen / "quorvel-z.png"));
  // All four downloads, saved or not, are reported to the page.
  ASSERT_TRUE(eventually([&] { return settled_downloads(w).size() == 4; }, std::chrono::seconds(5)));
  const auto told = settled_downloads(w);
  EXPECT_EQ(told[0]["saved"], true);
  EXPECT_EQ(told[0]["file"], "a_b_ (1).png");
  EXPECT_EQ(told[0]["url"], blob);
  EXPECT_EQ(told[1]["path"], (chosen / "mine.png").string());
  for (int i : {2, 3}) {
    EXPECT_EQ(told[i]["saved"], false) << told[i];
    // A timeout is reported to the page as cancelled as well.
    EXPECT_EQ(told[i]["cancelled"], true) << told[i];
  }
  const std::string log = w.log();
  EXPECT_NE(log.find("Download saved: " + (chosen / "a_b_ (1).png").string()), std::string::npos) << log;
  EXPECT_NE(log.find("Download cancelled: quorvel-y.png"), std::string::npos) << log;
}

TEST(Downloads, TheDefaultFolderTakesThemWithoutAskingAndAFailedWriteIsNoSave) {
  ShellWorld w;
  const fs::path out = w.dir() / "out";
  fs::create_directories(out);
  const fs::path settings = w.state().current_config_dir() / "download-settings.json";
  fs::create_directories(settings.parent_path());
  // Downloads are on and have a folder, so files are saved there directly and the dialog is never
  // shown.
  test::write_file(settings, nlohmann::json{{"enabled", true}, {"download_dir", out.string()}}.dump());
  const fs::path script = w.dir() / "save.txt";
  // This answer points into a folder that does not exist. It is used by the second download, once
  // the dialog asks.
  test::write_file(script, "chosen " + (w.dir() / "gone" / "x.png").string() + "\n");
  std::optional<test::ScopedEnv> scripted_save;
  scripted_save.emplace("QUORVEL_SCRIPTED_SAVE", script.string());
  const auto saved = w.windows().start_download("main", "data:image/png;base64,AA==", "", "png", std::chrono::seconds(5));
  ASSERT_TRUE(saved);
  // An empty suggested name becomes Quorvel.png.
  EXPECT_EQ(saved->path, out / "Quorvel.png");
  EXPECT_FALSE(saved->overwrite);
  EXPECT_FALSE(fs::exists(script.string() + ".shown")) << "no dialog with a default folder";

  // Turned off: the dialog asks; a place that cannot be written is a failure, not a save.
  test::write_file(settings, nlohmann::json{{"enabled", false}, {"download_dir", out.string()}}.dump());
  // A result is still returned although the write into the missing folder fails. The page is told
  // the file was neither saved nor cancelled.
  EXPECT_TRUE(w.windows().start_download("main", w.backend_url() + "api/image?filename=a.png", "a.png", "png",
                                         std::chrono::seconds(5)));
  scripted_save.reset();
  // The failed write must not create the missing folder.
  EXPECT_FALSE(fs::exists(w.dir() / "gone"));
  ASSERT_TRUE(eventually([&] { return settled_downloads(w).size() == 2; }, std::chrono::seconds(5)));
  const auto told = settled_downloads(w);
  EXPECT_EQ(told[0]["saved"], true);
  EXPECT_EQ(told[0]["path"], (out / "Quorvel.png").string());
  EXPECT_EQ(told[1]["saved"], false);
  EXPECT_EQ(told[1]["cancelled"], false);
  EXPECT_EQ(told[1]["error"], "无法写入所选位置，请检查文件夹权限和磁盘空间");
}

TEST(Downloads, LongNamesAreCutAtACharacterBoundaryKeepingTheExtension) {
  std::string name;
  // 100 three-byte characters plus .png make 304 bytes, which is over the 200-byte limit.
  for (int i = 0; i < 100; ++i) name += "图";  // 3 bytes each
  name += ".png";
  const std::string clean = clean_download_name(name);
  EXPECT_LE(clean.size(), 200u);
  EXPECT_TRUE(clean.ends_with(".png"));
  // With the 4-byte extension removed, the length must be a multiple of 3, so no character is
  // split.
  EXPECT_EQ((clean.size() - 4) % 3, 0u) << "no character cut in half";
}

}  // namespace
}  // namespace quorvel::shell
