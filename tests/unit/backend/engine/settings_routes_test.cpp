// The settings, folder browser, folder picker and open-folder routes.
#include <gtest/gtest.h>

#include <future>

#include "backend/engine/routes.h"
#include "backend/http/message.h"
#include "backend/unprivileged.h"
#include "engine_fixture.h"

namespace quorvel::backend::engine {
namespace {

using testing::add_interpreter;
using testing::body_of;
using testing::repeat;
using testing::EngineEnvironment;
using testing::make_engine_folder;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

class SettingsRoutes : public EngineEnvironment {};

TEST_F(SettingsRoutes, ReplyCarriesTheSectionsOfItsScope) {
  for (const char* key : {"inventory", "runtime_health", "storage", "uploads", "cache"}) {
    register_settings_section(key, [key](const BackendSettings&) { return nlohmann::json(key); });
  }
  struct Case {
    std::optional<std::string> query;
    std::optional<std::string> header;
    std::set<std::string> sections;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {"inventory", "storage", "uploads", "cache"}},
      {"full", std::nullopt, {"inventory", "storage", "uploads", "cache"}},
      {"storage", std::nullopt, {"inventory", "storage", "uploads", "cache"}},
      {"models", std::nullopt, {"inventory"}},
      {std::nullopt, "preflight", {"inventory", "runtime_health"}},
      {"basic", "preflight", {}},
      {"", "preflight", {"inventory", "runtime_health"}},
      {"", std::nullopt, {"inventory", "storage", "uploads", "cache"}},
      {"basic", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Request request;
    if (c.query) request.query = "scope=" + *c.query;
    if (c.header) request.headers["X-Settings-Scope"] = *c.header;
    const auto reply = body_of(handle_get_settings(request, engine_place()));
    std::set<std::string> present;
    for (const char* key : {"inventory", "runtime_health", "storage", "uploads", "cache"}) {
      if (reply.contains(key)) present.insert(key);
    }
    EXPECT_EQ(present, c.sections) << c.query.value_or("-") << " / " << c.header.value_or("-");
    for (const char* key : {"settings", "status", "configured", "setup_state", "local_output_reference"}) {
      EXPECT_TRUE(reply.contains(key)) << key;
    }
  }
}

TEST_F(SettingsRoutes, SetupStateFollowsTheFileAndTheEngineFolder) {
  Request request;
  auto reply = body_of(handle_get_settings(request, engine_place()));
  EXPECT_EQ(reply["setup_state"], "first_run");
  EXPECT_EQ(reply["configured"], false);
  EXPECT_EQ(reply["status"]["state"], "stopped");

  make_engine_folder(engine);
  add_interpreter(engine);
  save_settings({{"comfy_dir", engine.string()}});
  reply = body_of(handle_get_settings(request, engine_place()));
  EXPECT_EQ(reply["setup_state"], "saved");
  EXPECT_EQ(reply["configured"], true);
  EXPECT_EQ(reply["status"]["python"], (engine / "venv" / "bin" / "python").string());

  fs::remove(engine / "main.py");
  reply = body_of(handle_get_settings(request, engine_place()));
  EXPECT_EQ(reply["setup_state"], "missing_comfy");
  EXPECT_EQ(reply["configured"], false);
  EXPECT_EQ(reply["status"]["setup_error"], "这个文件夹里没有找到 ComfyUI，请重新选择");
}

std::string route_error(Response (*handler)(Request&), const nlohmann::json& body) {
  Request request;
  request.json = body;
  try {
    handler(request);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "(answered)";
}

TEST_F(SettingsRoutes, FolderBrowserListsFoldersSortedAndRefusesBadPaths) {
  for (const char* name : {"beta", "Alpha", "gamma"}) fs::create_directories(root.path() / "list" / name);
  write_file(root.path() / "list" / "file.txt", "x");
  fs::create_symlink(root.path() / "missing", root.path() / "list" / "broken");

  const auto listing = browse_folders((root.path() / "list" / "beta" / "..").string());
  EXPECT_EQ(listing["path"], (root.path() / "list").string());
  EXPECT_EQ(listing["parent"], root.path().string());
  std::vector<std::string> names;
  for (const auto& e : listing["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  EXPECT_EQ(listing["entries"][0]["path"], (root.path() / "list" / "Alpha").string());

  const auto roots = browse_folders("");
  EXPECT_EQ(nlohmann::json(roots), nlohmann::json::parse(R"({"path":"","parent":null,"entries":[{"name":"/","path":"/"}]})"));
  EXPECT_EQ(browse_folders("/")["parent"], "");

  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"path", 3}}, "路径无效"},
      {{{"path", std::string("/tmp\0x", 6)}}, "路径无效"},
      {{{"path", "/" + std::string(1024, 'a')}}, "路径无效"},
      {{{"path", "/" + repeat("模型/", 333)}}, "文件夹不存在或无法访问"},
      {{{"path", "list"}}, "请输入完整的绝对路径"},
      {{{"path", (root.path() / "nothing").string()}}, "文件夹不存在或无法访问"},
      {{{"path", (root.path() / "list" / "file.txt").string()}}, "文件夹不存在或无法访问"},
  };
  for (const auto& [body, message] : cases) EXPECT_EQ(route_error(handle_browse_folders, body), message) << body.dump();
}

TEST_F(SettingsRoutes, UnreadableFolderReachesThePageInChinese) {
  const fs::path locked = root.path() / "locked";
  fs::create_directories(locked);
  fs::permissions(locked, fs::perms::none);
  test::let_others_pass(root.path());
  through_routes("GET", "/api/comfy-status");  // the routes exist before the child starts
  const std::string body = test::run_unprivileged(
      [&] { return through_routes("POST", "/api/browse-folders", {{"path", locked.string()}}).body; });
  fs::permissions(locked, fs::perms::owner_all);
  const auto reply = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(reply.is_object()) << body;
  EXPECT_EQ(reply["error"], "无法读取文件夹：没有访问权限");
}

TEST_F(SettingsRoutes, FolderPickerAnswersItsOutcomesAndOneDialogAtATime) {
  const fs::path script = root.path() / "picker";
  ::setenv("QUORVEL_SCRIPTED_PICKER", script.c_str(), 1);
  struct Case {
    std::string script;
    std::string answer;
  };
  for (const auto& c : {Case{"chosen /data/pictures\n", R"({"path":"/data/pictures"})"},
                        Case{"cancelled\n", R"({"path":null})"}, Case{"failed\n", "无法打开目录选择窗口，请手动输入路径"},
                        Case{"timeout\n", "目录选择超时"}}) {
    write_file(script, c.script);
    Request request;
    request.json = {{"path", root.path().string()}};
    std::string answer;
    try {
      answer = handle_choose_folder(request).body;
    } catch (const ValidationError& e) {
      answer = e.what();
    }
    EXPECT_EQ(answer, c.answer) << c.script;
  }

  write_file(script, "delay_ms 1500\ncancelled\n");
  auto first = std::async(std::launch::async, [] {
    Request request;
    request.json = {{"path", ""}};
    return handle_choose_folder(request).body;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(route_error(handle_choose_folder, {{"path", ""}}), "系统文件夹选择窗口已打开，请在弹出的窗口中选择");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(first.get(), R"({"path":null})");
}

TEST_F(SettingsRoutes, OpenFolderOpensOnlyExistingSettingsFolders) {
  make_engine_folder(engine);
  add_interpreter(engine);
  save_settings({{"comfy_dir", engine.string()}});
  const fs::path opened = root.path() / "opened.txt";
  ::setenv("QUORVEL_SCRIPTED_OPENER", opened.c_str(), 1);
  EXPECT_EQ(route_error(handle_open_settings_folder, {{"key", "desktop"}}), "文件位置无效");
  EXPECT_EQ(route_error(handle_open_settings_folder, {{"key", "input_dir"}}), "文件夹不存在，请检查文件位置。");
  EXPECT_EQ(route_error(handle_open_settings_folder, {{"key", "download_dir"}}), "文件夹不存在，请检查文件位置。");
  fs::create_directories(engine / "input");
  Request request;
  for (const char* key : {"input_dir", "models_dir"}) {
    request.json = {{"key", key}};
    EXPECT_EQ(handle_open_settings_folder(request).body, R"({"ok":true})");
  }
  EXPECT_EQ(read_file(opened), (engine / "input").string() + "\n" + (engine / "models").string() + "\n");
}

}  // namespace
}  // namespace quorvel::backend::engine
