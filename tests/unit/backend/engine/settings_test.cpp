#include "backend/engine/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "backend/engine/installation.h"
#include "backend/engine/process_record.h"
#include "backend/engine/routes.h"
#include "backend/http/message.h"
#include "engine_fixture.h"

namespace quorvel::backend::engine {
namespace {

using testing::add_interpreter;
using testing::EngineEnvironment;
using testing::make_engine_folder;
using test::read_file;
using test::write_file;
namespace fs = std::filesystem;

std::string save_error(const nlohmann::json& request) {
  try {
    save_settings(request);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "(saved)";
}

nlohmann::json body_of(const Response& r) { return nlohmann::json::parse(r.body); }

std::string repeat(const std::string& part, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += part;
  return text;
}

class Settings : public EngineEnvironment {};

TEST_F(Settings, PackageFolderIsFollowedAndDefaultFoldersMoveWithTheEngine) {
  const fs::path old_engine = root.path() / "old" / "ComfyUI";
  make_engine_folder(old_engine);
  add_interpreter(old_engine);
  const fs::path package = root.path() / "package";
  make_engine_folder(package / "ComfyUI");
  write_file(package / "python_embeded" / "bin" / "python3", "");
  const fs::path custom = root.path() / "my-models";
  fs::create_directories(custom);

  struct Case {
    const char* name;
    std::string models_before;
    std::string models_after;
  };
  for (const Case& c : {Case{"default models folder moves", (old_engine / "models").string(),
                             (package / "ComfyUI" / "models").string()},
                        Case{"custom models folder stays", custom.string(), custom.string()}}) {
    save_settings({{"comfy_dir", old_engine.string()}, {"models_dir", c.models_before}, {"output_dir", ""}});
    const BackendSettings saved = save_settings({{"comfy_dir", package.string()}});
    EXPECT_EQ(saved.comfy_dir, (package / "ComfyUI").string()) << c.name;
    EXPECT_EQ(saved.models_dir, c.models_after) << c.name;
    EXPECT_EQ(saved.output_dir, (package / "ComfyUI" / "output").string()) << c.name;
    EXPECT_EQ(nlohmann::json::parse(read_file(config / "settings.json")), nlohmann::json(saved.to_json())) << c.name;
  }
}

TEST_F(Settings, RefusesBadFoldersWithTheirMessagesAndKeepsTheFile) {
  make_engine_folder(engine);
  add_interpreter(engine);
  save_settings({{"comfy_dir", engine.string()}});
  const std::string before = read_file(config / "settings.json");
  const fs::path bare = root.path() / "bare";
  fs::create_directories(bare);
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"comfy_dir", "/" + std::string(1024, 'a')}}, "设置内容无效"},
      // The limit counts characters: 1,000 Chinese characters (3,000 bytes) pass it.
      {{{"comfy_dir", "/" + repeat("模型/", 333)}}, "这个文件夹里没有找到 ComfyUI，请重新选择"},
      {{{"comfy_dir", "/" + repeat("模型/", 342)}}, "设置内容无效"},
      {{{"comfy_dir", 5}}, "设置内容无效"},
      {{{"comfy_dir", "engine"}}, "请选择 ComfyUI 文件夹或整合包文件夹"},
      {{{"comfy_dir", ""}}, "请选择 ComfyUI 文件夹或整合包文件夹"},
      {{{"comfy_dir", bare.string()}}, "这个文件夹里没有找到 ComfyUI，请重新选择"},
      {{{"models_dir", "models"}}, "请填写完整的绝对路径"},
      {{{"models_dir", (root.path() / "none").string()}}, "模型目录不存在"},
      {{{"output_dir", (root.path() / "none" / "output").string()}}, "图片保存目录不存在"},
  };
  for (const auto& [request, message] : cases) {
    EXPECT_EQ(save_error(request), message) << request.dump();
    EXPECT_EQ(read_file(config / "settings.json"), before) << request.dump();
  }
}

TEST_F(Settings, CreatesAMissingOutputFolderWhoseParentExists) {
  make_engine_folder(engine);
  add_interpreter(engine);
  const fs::path output = root.path() / "pictures";
  const BackendSettings saved = save_settings({{"comfy_dir", engine.string()}, {"output_dir", "  " + output.string() + " "}});
  EXPECT_EQ(saved.output_dir, output.string());
  EXPECT_TRUE(fs::is_directory(output));
}

TEST_F(Settings, TheConfigurationFolderItMakesIsPrivate) {
  make_engine_folder(engine);
  add_interpreter(engine);
  fs::remove_all(config);
  save_settings({{"comfy_dir", engine.string()}});
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(Settings, DamagedFileBlocksSavesButReadsGiveTheDefaults) {
  make_engine_folder(engine);
  add_interpreter(engine);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"comfy_dir\": ", "配置文件内容已损坏，无法安全更新，请先检查配置文件"},
      {"[1, 2]", "配置文件格式无效，无法安全更新"},
  };
  for (const auto& [content, message] : cases) {
    write_file(config / "settings.json", content);
    EXPECT_EQ(save_error({{"comfy_dir", engine.string()}}), message);
    EXPECT_EQ(read_file(config / "settings.json"), content);
    EXPECT_EQ(read_settings().to_json(), default_settings().to_json());
    Request request;
    EXPECT_EQ(body_of(handle_get_settings(request))["settings"], nlohmann::json(default_settings().to_json()));
  }
}

TEST_F(Settings, ExtraKeysAreIgnoredAndDroppedByTheNextSave) {
  make_engine_folder(engine);
  add_interpreter(engine);
  write_file(config / "settings.json", nlohmann::json{{"comfy_dir", 7}, {"models_dir", (engine / "models").string()}}.dump());
  EXPECT_EQ(read_settings().comfy_dir, default_settings().comfy_dir);
  EXPECT_EQ(read_settings().models_dir, (engine / "models").string());
  write_file(config / "settings.json",
             nlohmann::json{{"comfy_dir", engine.string()}, {"theme", "dark"}, {"models_dir", (engine / "models").string()},
                            {"output_dir", (engine / "output").string()}}
                 .dump());
  save_settings(nlohmann::json::object());
  const auto file = nlohmann::json::parse(read_file(config / "settings.json"));
  EXPECT_EQ(file.size(), 3u);
  EXPECT_FALSE(file.contains("theme"));
}

TEST_F(Settings, SaveMovesTheActiveFoldersOnlyWhenNoEngineIsRecorded) {
  make_engine_folder(engine);
  add_interpreter(engine);
  const fs::path other_output = root.path() / "other-output";
  fs::create_directories(other_output);
  save_settings({{"comfy_dir", engine.string()}});
  EXPECT_EQ(active_folders().output_dir, (engine / "output").string());

  write_record(config, {{"pid", 999999}, {"created", 1.5}, {"owned", true}});
  const auto generation = settings_generation();
  save_settings({{"output_dir", other_output.string()}});
  EXPECT_EQ(settings_generation(), generation + 1);
  EXPECT_EQ(active_folders().output_dir, (engine / "output").string());

  write_record(config, nlohmann::ordered_json::object());
  save_settings({{"output_dir", other_output.string()}});
  EXPECT_EQ(active_folders().output_dir, other_output.string());
}

TEST_F(Settings, ReplyCarriesTheSectionsOfItsScope) {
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
    const auto reply = body_of(handle_get_settings(request));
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

TEST_F(Settings, SetupStateFollowsTheFileAndTheEngineFolder) {
  Request request;
  auto reply = body_of(handle_get_settings(request));
  EXPECT_EQ(reply["setup_state"], "first_run");
  EXPECT_EQ(reply["configured"], false);
  EXPECT_EQ(reply["status"]["state"], "stopped");

  make_engine_folder(engine);
  add_interpreter(engine);
  save_settings({{"comfy_dir", engine.string()}});
  reply = body_of(handle_get_settings(request));
  EXPECT_EQ(reply["setup_state"], "saved");
  EXPECT_EQ(reply["configured"], true);
  EXPECT_EQ(reply["status"]["python"], (engine / "venv" / "bin" / "python").string());

  fs::remove(engine / "main.py");
  reply = body_of(handle_get_settings(request));
  EXPECT_EQ(reply["setup_state"], "missing_comfy");
  EXPECT_EQ(reply["configured"], false);
  EXPECT_EQ(reply["status"]["setup_error"], "这个文件夹里没有找到 ComfyUI，请重新选择");
}

TEST_F(Settings, InstallationFindsTheInterpreterOfPackagesAndEnvironments) {
  const fs::path package = root.path() / "package";
  make_engine_folder(package / "ComfyUI");
  write_file(package / "python_embeded" / "bin" / "python3", "");
  const fs::path plain = root.path() / "plain";
  make_engine_folder(plain);
  make_engine_folder(engine);
  add_interpreter(engine);

  struct Case {
    fs::path given;
    fs::path engine;
    std::optional<fs::path> python;
  };
  for (const auto& c : {Case{package, package / "ComfyUI", package / "python_embeded/bin/python3"},
                        Case{engine, engine, engine / "venv/bin/python"}, Case{plain, plain, std::nullopt}}) {
    Request request;
    request.json = {{"path", c.given.string() + "/"}};
    const auto info = body_of(handle_comfy_installation(request));
    EXPECT_EQ(info["comfy_dir"], c.engine.string());
    EXPECT_EQ(info["models_dir"], (c.engine / "models").string());
    EXPECT_EQ(info["python"], c.python ? nlohmann::json(c.python->string()) : nlohmann::json(nullptr));
    EXPECT_EQ(info["runtime_error"] == "", c.python.has_value()) << info.dump();
  }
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

TEST_F(Settings, FolderBrowserListsFoldersSortedAndRefusesBadPaths) {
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

TEST_F(Settings, FolderPickerAnswersItsOutcomesAndOneDialogAtATime) {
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

TEST_F(Settings, OpenFolderOpensOnlyExistingSettingsFolders) {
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
