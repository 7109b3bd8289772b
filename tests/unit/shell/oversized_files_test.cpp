// Every settings or record file the shell reads whole is taken for damaged once it is larger
// than any real one could be: its reader answers as it does for invalid text, instead of
// reading, parsing and passing on hundreds of megabytes.
#include <gtest/gtest.h>

#include "common/file_text.h"
#include "launcher/launcher_fixtures.h"
#include "shell/desktop_settings.h"
#include "shell/launcher/identity.h"

namespace quorvel::shell {
namespace {
namespace fs = std::filesystem;

// A reader of one file: what it makes of the file holding `text` (<dir> stands for the test's folder).
struct SmallFileReader {
  const char* name;
  std::string valid;  // a small file it reads as meant
  std::function<std::string(const std::string& text, const fs::path& dir)> outcome;
};

const std::string kOversizeToken(64, 'a');

const SmallFileReader kSmallFileReaders[] = {
    {"desktop settings in the launcher view", R"({"root": "/gone/ComfyUI", "verifiedRoot": "/gone/ComfyUI"})",
     [](const std::string& text, const fs::path& dir) { return testing::launcher_view_with_desktop_settings(dir, text); }},
    {"backend settings in the launcher view", R"({"comfy_dir": "/saved/ComfyUI"})",
     [](const std::string& text, const fs::path& dir) {
       auto state = testing::state_in(dir);
       test::write_file(state->current_config_dir() / "settings.json", text);
       return load_launcher_config(*state)["root"].get<std::string>();
     }},
    {"desktop settings at start", R"({"backendConfigDir": "<dir>/Settings"})",
     [](const std::string& text, const fs::path& dir) { return testing::config_dir_at_start_with(dir, text); }},
    {"engine process record", R"({"owned": true, "pid": 999999999})",
     // A record of a gone engine is reset; a damaged one is left alone.
     [](const std::string& text, const fs::path& dir) { return testing::close_with_engine_record(dir, text); }},
    {"download settings", R"({"enabled": true, "download_dir": "<dir>"})",
     [](const std::string& text, const fs::path& dir) { return testing::download_destination_with(dir, text); }},
    {"site version", R"({"version": "2.0.0"})",
     [](const std::string& text, const fs::path& dir) { return testing::site_version_with(dir, text); }},
    {"desktop token", kOversizeToken,
     [](const std::string& text, const fs::path& dir) {
       auto state = testing::state_in(dir);
       test::write_file(state->desktop_data_dir / "desktop-token", text);
       return desktop_token(*state) == kOversizeToken ? std::string("kept") : std::string("new");
     }},
};

TEST(OversizedFiles, EveryReaderTakesThemForDamaged) {
  // Valid as far as the reader goes (JSON and tokens may end in white space), one byte too many.
  const std::string padding(kSettingsFileCap + 1, ' ');
  for (const SmallFileReader& reader : kSmallFileReaders) {
    auto run = [&](const std::string& text) {
      test::TempDir dir;
      return reader.outcome(text, dir.path());
    };
    const std::string damaged = run("[1,");
    // The fixture shows something: the small file is read otherwise.
    ASSERT_NE(run(reader.valid), damaged) << reader.name;
    EXPECT_EQ(run(reader.valid + std::string(1000, ' ')), run(reader.valid)) << reader.name << ": some white space";
    EXPECT_EQ(run(reader.valid + padding), damaged) << reader.name;
  }
}

}  // namespace
}  // namespace quorvel::shell
