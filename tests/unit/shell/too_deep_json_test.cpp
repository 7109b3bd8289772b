// Every place in the shell that reads JSON from another process or a file treats a text nested
// a million levels deep as it treats invalid text: a failed call, or a file counted as damaged.
#include <gtest/gtest.h>

#include "common/file_text.h"
#include "launcher/launcher_fixtures.h"
#include "shell/launcher/backend_request.h"
#include "shell/launcher/engine_shutdown.h"
#include "shell/launcher/environment_check.h"
#include "shell/launcher/identity.h"

namespace quorvel::shell {
namespace {
namespace fs = std::filesystem;

// A reader of one place: what it makes of `text` arriving there, as a comparable outcome.
struct DeepJsonSource {
  const char* name;
  // The text around the nested value, <value> where it goes (<dir> stands for the test's folder).
  std::string shape;
  std::function<std::string(const std::string& text, const fs::path& dir)> outcome;
};

std::string deep_fill(std::string text, std::string_view mark, const std::string& value) {
  if (const auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
  return text;
}

std::string deep_error_or_ok(const Outcome<nlohmann::json>& reply) {
  if (const auto* f = std::get_if<ShellError>(&reply)) return f->message;
  return "ok";
}

// A program that prints the file `text` was saved to and exits with `code`.
fs::path deep_printing_program(const fs::path& dir, const std::string& text, int code = 0) {
  test::write_file(dir / "answer.json", text);
  const fs::path program = dir / "quorvel";
  test::write_file(program, "#!/bin/sh\ncat '" + (dir / "answer.json").string() + "'\nexit " + std::to_string(code) + "\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// Closes the engine while the engine's own port answers /queue with `queue`, the backend is
// away, and the engine-close mode prints `close_reply`: the close's failure text, or "closed".
std::string deep_close_with(const fs::path& dir, const std::string& queue, const std::string& close_reply) {
  test::FakeHttpServer engine({{"/queue", {200, queue}}});
  ComfyCloseContext c;
  c.backend_port = static_cast<std::uint16_t>(test::unused_port());
  c.comfy_port = static_cast<std::uint16_t>(engine.port());
  c.config_dir = dir / "config";
  c.engine_root = testing::fake_engine(dir / "engine").string();
  c.program = deep_printing_program(dir, close_reply);
  const auto failure = close_comfyui(c);
  return failure ? failure->message : "closed";
}

const DeepJsonSource kDeepJsonSources[] = {
    {"backend reply with 2xx", R"({"configured": true, "settings": <value>})",
     [](const std::string& text, const fs::path&) {
       test::FakeHttpServer backend({{"/api/settings", {200, text}}});
       return deep_error_or_ok(backend_request(static_cast<std::uint16_t>(backend.port()), "/api/settings", std::nullopt,
                                          std::chrono::seconds(10)));
     }},
    {"backend refusal", R"({"error": "路径不能为空", "detail": <value>})",
     [](const std::string& text, const fs::path&) {
       test::FakeHttpServer backend({{"/api/settings", {400, text}}});
       return deep_error_or_ok(backend_request(static_cast<std::uint16_t>(backend.port()), "/api/settings",
                                          nlohmann::json::object(), std::chrono::seconds(10)));
     }},
    {"recovery helper", R"({"ok": true, "result": <value>})",
     [](const std::string& text, const fs::path& dir) {
       const auto reply = run_recovery_helper(deep_printing_program(dir, text), "inspect", std::nullopt, 1, 2);
       return reply ? std::string("ok") : reply.error;
     }},
    {"environment check", R"({"missing": <value>, "cuda": false})",
     [](const std::string& text, const fs::path&) {
       return judge_runtime_check(0, "QUORVEL_CHECK=" + text + "\n").value_or("passed");
     }},
    {"engine queue", R"({"queue_running": <value>, "queue_pending": []})",
     [](const std::string& text, const fs::path& dir) { return deep_close_with(dir, text, R"({"ok": true})"); }},
    {"engine-close mode", R"({"ok": false, "error": "引擎拒绝关闭", "detail": <value>})",
     [](const std::string& text, const fs::path& dir) { return deep_close_with(dir, "not json", text); }},
    {"engine process record", R"({"owned": true, "pid": 999999999, "detail": <value>})",
     // A record of a gone engine is reset; a damaged one is left alone.
     [](const std::string& text, const fs::path& dir) { return testing::close_with_engine_record(dir, text); }},
    {"desktop settings", R"({"root": "/gone/ComfyUI", "verifiedRoot": "/gone/ComfyUI", "kept": <value>})",
     [](const std::string& text, const fs::path& dir) { return testing::launcher_view_with_desktop_settings(dir, text); }},
    {"desktop settings at start", R"({"backendConfigDir": "<dir>/Settings", "kept": <value>})",
     [](const std::string& text, const fs::path& dir) { return testing::config_dir_at_start_with(dir, text); }},
    {"download settings", R"({"enabled": true, "download_dir": "<dir>", "kept": <value>})",
     [](const std::string& text, const fs::path& dir) { return testing::download_destination_with(dir, text); }},
    {"site version", R"({"version": "2.0.0", "kept": <value>})",
     [](const std::string& text, const fs::path& dir) { return testing::site_version_with(dir, text); }},
};

TEST(TooDeepJson, EveryReaderTreatsItAsInvalidText) {
  const std::string shallow = "[[1]]";
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string broken = "[1,";
  for (const DeepJsonSource& source : kDeepJsonSources) {
    auto run = [&](const std::string& value) {
      test::TempDir dir;
      return source.outcome(deep_fill(source.shape, "<value>", value), dir.path());
    };
    const std::string invalid = run(broken);
    // The fixture shows something: a well-formed text is read otherwise.
    EXPECT_NE(run(shallow), invalid) << source.name;
    EXPECT_EQ(run(deep), invalid) << source.name;
  }
}

}  // namespace
}  // namespace quorvel::shell
