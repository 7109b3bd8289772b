#include "shell/windows.h"

#include <gtest/gtest.h>

#include "shell_world.h"

namespace quorvel::shell {
namespace {

using testing::ShellWorld;
using testing::eventually;
namespace fs = std::filesystem;

std::size_t index_of(const std::vector<std::string>& journal, const std::string& prefix) {
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (journal[i].starts_with(prefix)) return i;
  }
  return journal.size();
}

TEST(HandOver, TheBackendPageLoadingEarlyStillKeepsTheSplashItsMinimumTime) {
  ShellWorld w;
  const auto start = w.app().handover_start();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  w.windows().load_page("main", w.backend_url());
  ASSERT_TRUE(eventually([&] { return w.state().main_window_shown.load(); }, std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kSplashMinimum + kShowDelay);
  ASSERT_TRUE(eventually([&] { return !w.windows().window("splash"); }, std::chrono::seconds(2)));
  const auto journal = w.windows().journal();
  const auto progress = index_of(journal, "emit splash splash:progress {\"label\":\"准备就绪，即将进入\",\"value\":100");
  const auto shown = index_of(journal, "show main");
  const auto focused = index_of(journal, "focus main");
  const auto closed = index_of(journal, "close-request splash");
  EXPECT_LT(progress, shown);
  EXPECT_LT(shown, focused);
  EXPECT_LT(focused, closed);
  EXPECT_LT(closed, journal.size());
  EXPECT_EQ(w.windows().window("main")->title, "羽澄 Quorvel - AI 图像创作工作台");
  EXPECT_NE(w.log().find("Main window shown"), std::string::npos);
  EXPECT_EQ(w.windows().off_thread_calls(), 0);
}

TEST(HandOver, TheOnboardingStageOfTheLauncherPageIsReady) {
  ShellWorld w;
  EXPECT_EQ(w.call("main", testing::kLauncherUrl, "launcher_boot_stage", {{"stage", "hardware"}}).first, true);
  EXPECT_FALSE(w.state().boot_signal.ready);
  w.call("main", testing::kLauncherUrl, "launcher_boot_stage", {{"stage", "Onboarding"}});  // no stage: letter case
  EXPECT_FALSE(w.state().boot_signal.ready);
  w.call("main", testing::kLauncherUrl, "launcher_boot_stage", {{"stage", "onboarding"}});
  EXPECT_TRUE(w.state().boot_signal.ready);
  ASSERT_TRUE(eventually([&] { return w.state().main_window_shown.load(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(w.journal_has(R"(emit splash splash:progress {"label":"正在检查本机设备","value":45,"version":"1.1.0"})"));
}

TEST(HandOver, TheLauncherConfigurationAddsVersionAndPortableFlag) {
  ShellWorld w;
  const auto [ok, config] = w.call("main", testing::kLauncherUrl, "launcher_config");
  EXPECT_TRUE(ok);
  EXPECT_EQ(config["version"], "1.1.0");
  EXPECT_EQ(config["portableRuntime"], false);
  EXPECT_EQ(config["needsOnboarding"], true);
}

TEST(HandOver, ClosingTheSplashBeforeTheHandOverQuitsAndAfterItDoesNot) {
  {
    ShellWorld w;
    w.windows().request_close("splash");
    ASSERT_TRUE(eventually([&] { return w.state().quitting.load(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(eventually([&] { return !w.windows().window("main"); }, std::chrono::seconds(10)));
  }
  ShellWorld w;
  signal_boot_ready(w.state());
  ASSERT_TRUE(eventually([&] { return !w.windows().window("splash"); }, std::chrono::seconds(5)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(w.state().quitting);
}

TEST(MainWindow, NavigationStaysOnShellPagesAndSendsLinksOutside) {
  ShellWorld w;
  w.state().comfy_port = 18888;
  const fs::path opened = w.dir() / "opened.txt";
  ::setenv("QUORVEL_SCRIPTED_OPENER", opened.c_str(), 1);
  struct Case {
    std::string url;
    bool allowed;
    bool opened;
  };
  const std::vector<Case> cases = {{"quorvel://localhost/launcher.html", true, false},
                                   {w.backend_url() + "?tab=1", true, false},
                                   {w.backend_url().substr(0, w.backend_url().size() - 1) + "0/", false, false},
                                   {"http://localhost:" + std::to_string(w.state().backend_port.load()) + "/", false, false},
                                   {"https://example.com/docs?a=1&b=2", false, true},
                                   {"http://localhost:18888/", false, true},
                                   {"ftp://example.com/", false, false}};
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_EQ(w.windows().request_navigation("main", c.url), c.allowed) << c.url;
    if (c.opened) expected += c.url + "\n";
  }
  w.windows().request_new_window("main", "https://example.com/new");
  w.windows().request_new_window("main", "http://example.com/plain");
  expected += "https://example.com/new\n";
  ::unsetenv("QUORVEL_SCRIPTED_OPENER");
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
  EXPECT_EQ(download_destination(dir.path(), "a:b?.PNG"), out / "a_b_.PNG");
  test::write_file(out / "a_b_.PNG", "");
  EXPECT_EQ(download_destination(dir.path(), "a:b?.PNG"), out / "a_b_ (1).PNG");
  EXPECT_EQ(download_destination(dir.path(), " . . "), out / "Quorvel.png");
  test::write_file(out / "Quorvel.png", "");
  EXPECT_EQ(download_destination(dir.path(), ""), out / "Quorvel (1).png");
  EXPECT_EQ(download_destination(dir.path(), "notes"), out / "notes.png");
  EXPECT_EQ(download_destination(dir.path(), "x\x01y|z.jpg"), out / "x_y_z.jpg");

  test::write_file(dir / "download-settings.json",
                   nlohmann::json{{"enabled", true}, {"download_dir", (dir / "gone").string()}}.dump());
  EXPECT_FALSE(download_destination(dir.path(), "a.png"));
  test::write_file(dir / "download-settings.json", nlohmann::json{{"enabled", false}, {"download_dir", out.string()}}.dump());
  EXPECT_FALSE(download_destination(dir.path(), "a.png"));
  test::write_file(dir / "download-settings.json", "not json");
  EXPECT_FALSE(download_destination(dir.path(), "a.png"));
}

TEST(Downloads, LongNamesAreCutAtACharacterBoundaryKeepingTheExtension) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "图";  // 3 bytes each
  name += ".png";
  const std::string clean = clean_download_name(name);
  EXPECT_LE(clean.size(), 200u);
  EXPECT_TRUE(clean.ends_with(".png"));
  EXPECT_EQ((clean.size() - 4) % 3, 0u) << "no character cut in half";
}

}  // namespace
}  // namespace quorvel::shell
