#include "shell/desktop_settings.h"

#include <gtest/gtest.h>

#include "shell_fixtures.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::TempDir;
using test::read_file;
using test::write_file;

struct ConfigCase {
  const char* name;
  std::string settings_file;                             // empty: no file
  std::string backend_settings;                          // config_dir/settings.json, empty: none
  bool portable = false;
  std::optional<std::string> pending;
  std::string expected_root;                             // "$P" the portable engine, "$E" an engine made beside the program
  bool onboarding;
};

TEST(LauncherConfig, ViewTable) {
  const std::vector<ConfigCase> cases = {
      {"array instead of an object", "[1,2]", "", false, std::nullopt, "", true},
      {"missing folders differing by a trailing slash", R"({"root":"/a/b","verifiedRoot":"/a/b/"})", "", false, std::nullopt, "/a/b", true},
      {"backend's comfy_dir wins", R"({"root":"/a","verifiedRoot":"/c"})", R"({"comfy_dir":"/c"})", false, std::nullopt, "/c", false},
      {"blank comfy_dir is ignored", R"({"root":"/a"})", R"({"comfy_dir":"  "})", false, std::nullopt, "/a", true},
      {"pending root wins", R"({"root":"/a"})", R"({"comfy_dir":"/c"})", false, std::string("/picked"), "/picked", true},
      {"portable mode, saved root vanished", R"({"root":"/vanished/ComfyUI"})", "", true, std::nullopt, "$P", true},
      {"portable mode, no file", "", "", true, std::nullopt, "$P", true},
      {"no root: the engine beside the program", "", "", false, std::nullopt, "$E", true},
  };
  for (const ConfigCase& c : cases) {
    TempDir dir;
    auto state = testing::state_in(dir.path());
    if (!c.settings_file.empty()) write_file(dir / "data" / "desktop-settings.json", c.settings_file);
    if (!c.backend_settings.empty()) write_file(state->current_config_dir() / "settings.json", c.backend_settings);
    if (c.portable) state->portable_root = dir / "pack" / "ComfyUI";
    if (c.pending) state->pending_root.set(*c.pending);
    if (c.expected_root == "$E") {
      write_file(dir / "app" / "运行环境" / "ComfyUI" / "main.py", "");
      write_file(dir / "app" / "运行环境" / "python_embeded" / "bin" / "python3", "");
    }
    const ordered_json view = load_launcher_config(*state);
    std::string expected = c.expected_root;
    if (expected == "$P") expected = (dir / "pack" / "ComfyUI").string();
    if (expected == "$E") expected = (dir / "app" / "运行环境" / "ComfyUI").string();
    EXPECT_EQ(view.value("root", std::string("<none>")), expected) << c.name;
    EXPECT_EQ(view.value("needsOnboarding", false), c.onboarding) << c.name;
  }
}

TEST(LauncherConfig, PortableModeKeepsAnExistingRootUnlessTheFolderMoved) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  state->portable_root = dir / "pack" / "ComfyUI";
  fs::create_directories(dir / "own" / "ComfyUI");
  const std::string own = (dir / "own" / "ComfyUI").string();

  write_file(dir / "data" / "desktop-settings.json", ordered_json{{"root", own}}.dump());
  EXPECT_EQ(load_launcher_config(*state)["root"], own);

  write_file(dir / "data" / "desktop-settings.json",
             ordered_json{{"root", own}, {"backendConfigDir", state->current_config_dir().string() + "/"}}.dump());
  fs::create_directories(state->current_config_dir());
  EXPECT_EQ(load_launcher_config(*state)["root"], own) << "same configuration folder";

  write_file(dir / "data" / "desktop-settings.json",
             ordered_json{{"root", own}, {"backendConfigDir", (dir / "elsewhere").string()}}.dump());
  EXPECT_EQ(load_launcher_config(*state)["root"], state->portable_root->string()) << "configuration folder changed";
}

TEST(LauncherConfig, RootAndVerifiedRootCompareAsFolders) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  fs::create_directories(dir / "Engine");
  fs::create_directories(dir / "x");
  const std::string engine = (dir / "Engine").string();
  struct Case {
    std::string verified;
    bool onboarding;
  };
  for (const Case& c : std::vector<Case>{{engine + "/", false}, {(dir / "x" / ".." / "Engine").string(), false},
                                         {(dir / "engine").string(), true}, {"", true}}) {
    write_file(dir / "data" / "desktop-settings.json", ordered_json{{"root", engine}, {"verifiedRoot", c.verified}}.dump());
    EXPECT_EQ(load_launcher_config(*state)["needsOnboarding"], c.onboarding) << c.verified;
  }
}

TEST(DesktopSettings, WriteKeepsUnknownKeysAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  fs::remove_all(state->desktop_data_dir);
  ordered_json settings = load_launcher_config(*state);
  settings["zExtra"] = {{"kept", true}};
  settings["root"] = "/engine/羽澄";
  write_desktop_settings(*state, settings);
  const std::string text = read_file(desktop_settings_path(*state));
  EXPECT_EQ(text, settings.dump(2));
  EXPECT_NE(text.find("\n  \"zExtra\": {\n    \"kept\": true\n  }"), std::string::npos) << text;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state->desktop_data_dir)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"desktop-settings.json"});

  ordered_json next = load_launcher_config(*state);
  EXPECT_EQ(next["zExtra"]["kept"], true);
  EXPECT_EQ(next["root"], "/engine/羽澄");
}

}  // namespace
}  // namespace quorvel::shell
