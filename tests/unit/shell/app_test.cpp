#include "shell/app.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "common/site_fingerprint.h"
#include "shell/desktop_log.h"
#include "shell/headless_window.h"
#include "program_runner.h"
#include "shell_fixtures.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::read_file;
using test::write_file;

std::size_t position(const std::string& text, const std::string& what) {
  const auto pos = text.find(what);
  EXPECT_NE(pos, std::string::npos) << what << " missing in:\n" << text;
  return pos;
}

// One shell over a state in a temporary folder, shown through the headless window layer.
class ShellAppTest : public ::testing::Test {
 protected:
  ShellApp& make_app(std::unique_ptr<StartupSteps> steps = nullptr) {
    app_.emplace(state, windows, config::build_shell_context(), std::move(steps));
    return *app_;
  }
  // Runs setup alone (the event loop ends right after it); the exit code.
  int run_setup() {
    ShellApp& app = app_ ? *app_ : make_app();
    app.set_exit_after_setup(true);
    return app.run();
  }

  TempDir dir;
  std::shared_ptr<SharedState> state = testing::state_in(dir.path());
  HeadlessWindowLayer windows;

 private:
  std::optional<ShellApp> app_;
};
using SetupSteps = ShellAppTest;
using ExitEvent = ShellAppTest;
using SingleInstanceCallback = ShellAppTest;

TEST_F(SetupSteps, RunsItsStepsInOrder) {
  EXPECT_EQ(run_setup(), 0);

  EXPECT_EQ(state->website_dir, state->desktop_data_dir / "website-embedded");
  EXPECT_EQ(state->bundle_version, std::string(kVersion));
  EXPECT_EQ(state->site_build, site_fingerprint(state->website_dir, false).value());
  EXPECT_TRUE(std::regex_match(state->site_build, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(fs::is_directory(state->update_dir));
  EXPECT_TRUE(fs::is_directory(state->desktop_data_dir / "webkitgtk"));
  for (const fs::path& made : {state->update_dir, state->desktop_data_dir / "webkitgtk", state->website_dir}) {
    EXPECT_EQ(testing::mode_of(made), 0700u) << made << ": the folders setup makes are private";
  }

  const std::string log = read_file(desktop_log_path(*state));
  const auto extracted = position(log, "Extracted embedded website bundle (");
  const auto marker = position(log, " Desktop starting (Headless 1)\n");
  const auto splash = position(log, " Splash initialized\n");
  EXPECT_LT(extracted, marker);
  EXPECT_LT(marker, splash);

  const auto journal = windows.journal();
  ASSERT_GE(journal.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + 4),
            (std::vector<std::string>{
                "create splash",
                R"(emit splash splash:progress {"label":"正在启动工作台","value":16,"version":")" + std::string(kVersion) + "\"}",
                "create main",
                R"(emit splash splash:progress {"label":"正在准备创作界面","value":28,"version":")" + std::string(kVersion) + "\"}",
            }));
  EXPECT_EQ(windows.off_thread_calls(), 0);
  const auto splash_window = windows.window("splash");
  ASSERT_TRUE(splash_window);
  EXPECT_FALSE(splash_window->visible);
  EXPECT_EQ(splash_window->url, "quorvel://localhost/splash.html?version=" + std::string(kVersion));
  EXPECT_EQ(windows.window("main")->spec.title, "羽澄 Quorvel - AI 图像创作工作台");
}

TEST_F(SetupSteps, StartsTheDeviceCheckForTheLauncher) {
  ASSERT_TRUE(make_app().setup());
  auto probe = state->hardware_probe.take();
  ASSERT_TRUE(probe.has_value());
  probe->join();
}

TEST_F(SetupSteps, AnUnclaimedDeviceCheckEndsBeforeTheShell) {
  ASSERT_EQ(run_setup(), 0);
  EXPECT_FALSE(state->hardware_probe.take().has_value());
}

TEST_F(SetupSteps, StartRotationComesAfterTheSiteLines) {
  write_file(desktop_log_path(*state), std::string(3 * 1024 * 1024, 'x') + "\n");
  ASSERT_EQ(run_setup(), 0);
  const std::string older = read_file(desktop_log_path(*state).string() + ".1");
  EXPECT_NE(older.find("Extracted embedded website bundle"), std::string::npos);
  const std::string current = read_file(desktop_log_path(*state));
  EXPECT_EQ(current.substr(24, 18), " Desktop starting ") << "the run's log starts with the marker";
}

struct FailingMainWindow : StartupSteps {
  std::optional<std::string> create_main_window(ShellApp&) override { return "无法创建主窗口"; }
};

TEST_F(SetupSteps, AWindowThatCannotBeMadeStopsTheStart) {
  EXPECT_EQ(make_app(std::make_unique<FailingMainWindow>()).run(), 1);
}

TEST_F(ExitEvent, StopsTheBackendChild) {
  platform::SpawnOptions options;
  options.argv = {"sleep", "30"};
  platform::Child child;
  ASSERT_FALSE(platform::spawn(options, child));
  const pid_t pid = child.pid();
  state->backend_child.set(std::move(child));

  ShellApp& app = make_app();
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    windows.exit(0);
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(app.run(), 0);
  closer.join();
  EXPECT_TRUE(state->quitting.load());
  EXPECT_FALSE(platform::process_alive(pid));
  EXPECT_FALSE(state->backend_child.take().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(SingleInstanceCallback, BringsTheCurrentWindowForward) {
  ShellApp& app = make_app();
  ASSERT_EQ(run_setup(), 0);
  windows.minimize("splash");
  app.focus_running_instance();
  EXPECT_FALSE(windows.window("splash")->minimized);
  EXPECT_TRUE(windows.window("splash")->focused);
  EXPECT_FALSE(windows.window("main")->visible);

  state->main_window_shown = true;
  windows.minimize("main");
  app.focus_running_instance();
  EXPECT_FALSE(windows.window("main")->minimized);
  EXPECT_TRUE(windows.window("main")->visible);
  EXPECT_TRUE(windows.window("main")->focused);
}

TEST(PageCalls, PassThePermissionTablesBeforeTheHandler) {
  HeadlessWindowLayer windows;
  std::vector<std::string> handled;
  windows.bind(config::build_shell_context().permissions, [&](const PageCall& call, PageReply reply) {
    if (call.command == "launcher_logs") return false;  // pretend the dispatcher does not know it
    handled.push_back(call.command);
    reply(true, nullptr);
    return true;
  });
  struct Case {
    PageCall call;
    bool ok;
    std::string text;
  };
  const config::PageOrigin launcher{true, "quorvel://localhost/launcher.html"};
  const config::PageOrigin backend{false, "http://127.0.0.1:8795/"};
  const std::vector<Case> cases = {
      {{"main", launcher, "launcher_start", {}}, true, ""},
      {{"main", backend, "launcher_start", {}}, false, "command launcher_start not allowed"},
      {{"main", launcher, "launcher_logs", {}}, false, "command launcher_logs not found"},
      {{"main", launcher, "no_such", {}}, false, "command no_such not allowed"},
  };
  for (const Case& c : cases) {
    int replies = 0;
    windows.page_call(c.call, [&](bool ok, nlohmann::json value) {
      ++replies;
      EXPECT_EQ(ok, c.ok) << c.call.command;
      if (!c.ok) {
        EXPECT_EQ(value, c.text);
      }
    });
    EXPECT_EQ(replies, 1) << "every call settles exactly once: " << c.call.command;
  }
  EXPECT_EQ(handled, std::vector<std::string>{"launcher_start"});
}

TEST(SecondStart, KeyDoesNotChangeWhenTheDataFolderAppears) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const fs::path exe = dir / "app" / "quorvel";
  auto key = [&](const std::string& data) { return single_instance_key(exe, testing::env_of({{"QUORVEL_DESKTOP_DATA_DIR", data}})); };
  // Each spelling of the one folder, asked before the folder exists and again after the
  // first start has made it, gives the one name.
  const std::string real = (dir / "real" / "data").string();
  const std::vector<std::string> spellings = {real, real + "/", (dir / "link" / "data").string(),
                                              (dir / "link" / "data").string() + "/",
                                              (dir / "real" / "x" / ".." / "data").string()};
  std::vector<std::string> before;
  for (const auto& s : spellings) before.push_back(key(s));
  fs::create_directories(real);
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    EXPECT_EQ(before[i], key(real)) << spellings[i] << " before the folder existed";
    EXPECT_EQ(key(spellings[i]), key(real)) << spellings[i];
  }
  EXPECT_NE(key((dir / "real" / "Data").string()), key(real)) << "another folder, another name";
}

TEST(SecondStart, HandsOverWithoutTouchingTheFirstOnesFolders) {
  testing::ProgramWorld w;
  platform::Child first;
  auto options = w.options(w.program(), {}, false);
  options.out = platform::Output::Null;
  options.err = platform::Output::Null;
  ASSERT_FALSE(platform::spawn(options, first));
  ASSERT_TRUE(testing::eventually([&] { return w.log().find("Splash initialized") != std::string::npos; })) << w.log();
  fs::remove_all(w.data() / "webkitgtk");

  const auto started = std::chrono::steady_clock::now();
  const auto second = w.run(w.program(), {"--from-second"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(w.data() / "webkitgtk")) << "the second start made no folder";
  const std::string log = w.log();
  EXPECT_EQ(log.find("Desktop starting"), log.rfind("Desktop starting")) << log;
  EXPECT_TRUE(platform::process_alive(first.pid()));

  ::kill(first.pid(), SIGTERM);
  EXPECT_TRUE(first.wait_for(std::chrono::seconds(10)).has_value());
  // With the first one gone, the next start is a first start again.
  EXPECT_EQ(w.run(w.program(), {}).exit_code, 0);
  EXPECT_TRUE(fs::exists(w.data() / "webkitgtk"));
}

TEST(SecondStart, TwoStartsOfOnePortablePackageMeetWhateverTheirHome) {
  testing::ProgramWorld w;
  write_file(w.root() / "python_embeded" / "bin" / "python3", "");
  write_file(w.root() / "ComfyUI" / "main.py", "");
  const fs::path data = w.root() / "quorvel_data" / "desktop";
  auto portable = [&](const char* home, bool exit_after_setup) {
    auto o = w.options(w.program(), {}, exit_after_setup);
    o.env_set.erase("QUORVEL_DESKTOP_DATA_DIR");
    o.env_unset.push_back("QUORVEL_DESKTOP_DATA_DIR");
    o.env_set["HOME"] = (w.root() / home).string();
    o.env_set["XDG_DATA_HOME"] = (w.root() / home / "share").string();
    o.out = platform::Output::Null;
    o.err = platform::Output::Null;
    return o;
  };
  platform::Child first;
  ASSERT_FALSE(platform::spawn(portable("home-a", false), first));
  auto log = [&] { return fs::exists(data / "desktop.log") ? read_file(data / "desktop.log") : std::string(); };
  ASSERT_TRUE(testing::eventually([&] { return log().find("Splash initialized") != std::string::npos; })) << log();

  EXPECT_EQ(platform::run(portable("home-b", true), std::chrono::seconds(60)).exit_code, 0);
  EXPECT_EQ(log().find("Desktop starting"), log().rfind("Desktop starting")) << "the second start handed over";
  ::kill(first.pid(), SIGTERM);
  EXPECT_TRUE(first.wait_for(std::chrono::seconds(10)).has_value());
}

}  // namespace
}  // namespace quorvel::shell
