/*
 * Tests the shell's utility commands: the LAN firewall rule, opening external links and the models
 * folder, the folder picker, applying an update and reading the clipboard. Most go through
 * ShellWorld::call with a window name, the URL of the page making the request and a command name.
 * Each returns a pair of a success flag and a JSON value. The same command can answer differently
 * for the backend page and the launcher page. Outside programs are replaced by scripted files
 * named in environment variables, a fake elevation script and fake HTTP servers.
 */
#include "shell/utility_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backend/backend_harness.h"
#include "shell_world.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
using testing::ShellWorld;

TEST(Firewall, RuleCoversTheListenerRangeOrThePort) {
  // Ports 8796 through 8805 widen to the whole range 8796-8805, while a port outside it, such as
  // 8806 or 9000, stays a single port.
  EXPECT_EQ(firewall_port_text(8796), "8796-8805");
  EXPECT_EQ(firewall_port_text(8805), "8796-8805");
  EXPECT_EQ(firewall_port_text(9000), "9000");
  EXPECT_EQ(firewall_port_text(8806), "8806");
}

TEST(Firewall, PortsBelow1024AndOtherTextsAreRefused) {
  ShellWorld w;
  // Port 80 is below 1024 and "abc" is not a number, and both get the same invalid-port message.
  EXPECT_EQ(w.call("main", w.backend_url(), "settings_allow_lan_firewall", {{"port", 80}}),
            std::make_pair(false, nlohmann::json("端口号无效")));
  EXPECT_EQ(w.call("main", w.backend_url(), "settings_allow_lan_firewall", {{"port", "abc"}}),
            std::make_pair(false, nlohmann::json("端口号无效")));
  // From the launcher page the command is refused as an invalid request, even with a valid port.
  EXPECT_EQ(w.call("main", testing::kLauncherUrl, "settings_allow_lan_firewall", {{"port", 9000}}),
            std::make_pair(false, nlohmann::json("无效请求")));
}

// A stand-in for the elevation program: records its arguments, exits as told.
fs::path fake_elevate(const fs::path& dir, int code) {
  const fs::path p = dir / ("elevate-" + std::to_string(code));
  // The script appends its arguments to args.txt, one line per call, and exits with the given
  // code; each code gets its own file name.
  test::write_file(p, "#!/bin/sh\necho \"$@\" >> '" + (dir / "args.txt").string() + "'\nexit " + std::to_string(code) + "\n");
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(Firewall, AddsTheRuleOnlyWhenUfwIsActiveAndReportsWhatHappened) {
  test::TempDir dir;
  std::vector<std::string> notes;
  auto note = [&](const std::string& line) { notes.push_back(line); };
  FirewallTools tools;
  tools.ufw_conf = dir / "ufw.conf";
  tools.elevate = fake_elevate(dir.path(), 0).string();
  test::write_file(tools.ufw_conf, "ENABLED=no\n");
  // ENABLED=no means ufw is inactive: no rule is added, no error is returned, and exactly one note
  // is recorded.
  EXPECT_EQ(allow_lan_firewall("8796-8805", tools, note), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "args.txt")) << "nothing to do without an active firewall";
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("nothing to add"), std::string::npos);

  // A comment line before ENABLED=yes does not hide the setting. The rule then goes through the
  // elevation program as "ufw allow", with the range's dash turned into a colon and /tcp appended.
  test::write_file(tools.ufw_conf, "# comment\nENABLED=yes\n");
  EXPECT_EQ(allow_lan_firewall("8796-8805", tools, note), std::nullopt);
  EXPECT_EQ(test::read_file(dir / "args.txt"), "ufw allow 8796:8805/tcp\n");

  // Exit code 126 and exit code 1 map to different messages, and an elevation program that cannot
  // be found gets a third one.
  tools.elevate = fake_elevate(dir.path(), 126).string();
  EXPECT_EQ(allow_lan_firewall("9000", tools, note), "未完成防火墙授权，请在弹出的系统窗口中点击“是”");
  tools.elevate = fake_elevate(dir.path(), 1).string();
  EXPECT_EQ(allow_lan_firewall("9000", tools, note), "添加防火墙规则失败，请重试或手动在系统防火墙中放行端口");
  tools.elevate = (dir / "missing").string();
  EXPECT_TRUE(allow_lan_firewall("9000", tools, note)->starts_with("无法唤起系统管理员授权窗口"));
  // Port text carrying anything beyond a port or range, here ";rm", is refused as an invalid port.
  EXPECT_EQ(allow_lan_firewall("9000;rm", tools, note), "端口号无效");
}

TEST(UtilityCommands, ExternalLinksOpenAsOneArgumentOrAreRefused) {
  ShellWorld w;
  w.state().comfy_port = 18888;
  const fs::path opened = w.dir() / "opened.txt";
  ::setenv("QUORVEL_SCRIPTED_OPENER", opened.c_str(), 1);
  // Spaces around the link are trimmed while the inner space stays, so the link arrives as one
  // argument.
  EXPECT_EQ(w.call("main", w.backend_url(), "settings_open_external_url", {{"url", " https://example.com/a b "}}),
            std::make_pair(true, nlohmann::json(true)));
  // A plain http link is refused, and so is a localhost address.
  EXPECT_EQ(w.call("main", w.backend_url(), "settings_open_external_url", {{"url", "http://example.com/"}}),
            std::make_pair(false, nlohmann::json("不支持打开此链接")));
  EXPECT_EQ(w.call("main", w.backend_url(), "settings_open_external_url", {{"url", "http://localhost:8795/"}}),
            std::make_pair(false, nlohmann::json("不支持打开此链接")));
  ::unsetenv("QUORVEL_SCRIPTED_OPENER");
  // Only the https link arrived, and only once, so neither refused link reached the opener.
  EXPECT_EQ(test::read_file(opened), "https://example.com/a b\n");
}

TEST(UtilityCommands, TheModelsFolderFailsWithTheRequestHelpersWords) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // The first backend error text is passed through, while "Internal thing" is replaced by a
  // generic message. A reply that is not JSON and a models folder that does not exist each get
  // their own message.
  const std::vector<Case> cases = {
      {500, R"({"error":"设置文件损坏"})", "设置文件损坏"},
      {500, R"({"error":"Internal thing"})", "本地服务响应异常，请稍后重试。"},
      {200, "not json", "本地服务返回格式异常，请稍后重试。"},
      {200, R"({"settings":{"models_dir":"/no/such/folder"}})", "模型文件夹不存在，请在文件位置中检查。"},
  };
  for (const Case& c : cases) {
    test::FakeHttpServer server({{"/api/settings", {c.status, c.body}}});
    ShellWorld w;
    w.state().backend_port = static_cast<std::uint16_t>(server.port());
    EXPECT_EQ(w.call("main", w.backend_url(), "settings_open_models_folder", nlohmann::json::object()),
              std::make_pair(false, nlohmann::json(c.want)))
        << c.body;
  }
  // Nothing listens on this world's backend port, which produces the connection-failure message.
  ShellWorld nobody;  // its backend port is not served
  EXPECT_EQ(nobody.call("main", nobody.backend_url(), "settings_open_models_folder", nlohmann::json::object()),
            std::make_pair(false, nlohmann::json("无法连接本地服务，请稍后重试。")));
}

TEST(UtilityCommands, TheFolderPickerAnswersAPathOrNothing) {
  ShellWorld w;
  const fs::path script = w.dir() / "picker.txt";
  ::setenv("QUORVEL_SCRIPTED_PICKER", script.c_str(), 1);
  // The scripted picker answers from this file: "chosen <path>" returns the path, and "cancelled"
  // returns null.
  test::write_file(script, "chosen /tmp/picked\n");
  // The picker works from the launcher page as well as the backend page, with or without a
  // defaultPath.
  EXPECT_EQ(w.call("main", testing::kLauncherUrl, "settings_choose_folder", {{"defaultPath", ""}}),
            std::make_pair(true, nlohmann::json("/tmp/picked")));
  test::write_file(script, "cancelled\n");
  EXPECT_EQ(w.call("main", w.backend_url(), "settings_choose_folder", nlohmann::json::object()),
            std::make_pair(true, nlohmann::json(nullptr)));
  ::unsetenv("QUORVEL_SCRIPTED_PICKER");
}

TEST(UtilityCommands, ApplyingAnUpdateWhileQuittingIsNotReportedAsDone) {
  ShellWorld w;
  // The apply is refused both while quitting and while an update is already running, so neither
  // case reports it as done.
  w.state().quitting = true;
  const auto reply = w.call("main", w.backend_url(), "app_apply_update");
  EXPECT_FALSE(reply.first);
  w.state().quitting = false;
  w.state().updating = true;
  EXPECT_FALSE(w.call("main", w.backend_url(), "app_apply_update").first);
}

TEST(UtilityCommands, TheClipboardReachesTheBackendPageAsAPngAddressAndTextOrAReason) {
  ShellWorld w;
  using Outcome = ClipboardPaste::Outcome;
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  const std::string address = "data:image/png;base64,iVBORw0KGgoAAA==";
  // Builds a successful reply with picture, text and error fields, each null when absent.
  const auto read = [](std::optional<std::string> picture, std::optional<std::string> text, std::optional<std::string> error) {
    const auto value = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    return std::make_pair(true, nlohmann::json{{"picture", value(picture)}, {"text", value(text)}, {"error", value(error)}});
  };
  struct Case {
    Outcome outcome;
    std::optional<std::string> text;
    std::pair<bool, nlohmann::json> reply;
  };
  // Text travels along with a picture or with a failure reason. The size and pixel limits,
  // unreadable pictures and incomplete pictures go into the error field of a successful reply. No
  // paste and a timeout make the whole call fail.
  const std::vector<Case> cases = {
      {Outcome::Picture, std::nullopt, read(address, std::nullopt, std::nullopt)},
      {Outcome::Picture, "表格内容", read(address, "表格内容", std::nullopt)},
      {Outcome::NoPicture, std::nullopt, read(std::nullopt, std::nullopt, std::nullopt)},
      {Outcome::NoPicture, "一只猫", read(std::nullopt, "一只猫", std::nullopt)},
      {Outcome::TooLarge, "表格内容", read(std::nullopt, "表格内容", "图片超过 18 MB")},
      {Outcome::TooManyPixels, std::nullopt, read(std::nullopt, std::nullopt, "图片超过 2000 万像素")},
      {Outcome::Unreadable, std::nullopt, read(std::nullopt, std::nullopt, "无法读取剪贴板中的图片")},
      {Outcome::Incomplete, "截图", read(std::nullopt, "截图", "剪贴板中的图片不完整，请重新复制")},
      {Outcome::NoPaste, std::nullopt, {false, "无效请求"}},
      {Outcome::TimedOut, std::nullopt, {false, "读取剪贴板超时，请重试"}},
  };
  for (const Case& c : cases) {
    ClipboardPaste paste;
    paste.outcome = c.outcome;
    paste.text = c.text;
    // Only the Picture outcome carries picture bytes; the reply returns them as the address above,
    // not as raw bytes.
    if (c.outcome == Outcome::Picture) paste.png = png;
    w.windows().set_clipboard_paste(paste);
    EXPECT_EQ(w.call("main", w.backend_url(), "desktop_clipboard_paste"), c.reply) << static_cast<int>(c.outcome);
  }
  // Only the workbench's page pastes pictures: the launcher page gets nothing of the clipboard.
  ClipboardPaste paste;
  paste.outcome = Outcome::Picture;
  paste.png = png;
  paste.text = "秘密";
  w.windows().set_clipboard_paste(paste);
  // The launcher page is refused even with both a picture and text ready.
  EXPECT_EQ(w.call("main", testing::kLauncherUrl, "desktop_clipboard_paste"), std::make_pair(false, nlohmann::json("无效请求")));
  EXPECT_EQ(w.windows().off_thread_calls(), 0);
}

}  // namespace
}  // namespace quorvel::shell
