// Every settings or record file the backend reads whole is taken for damaged once it is larger
// than any real one could be: a read for display gives nothing and the read before a change
// refuses with the file's damaged message, as for invalid text, without the file being read.
#include <gtest/gtest.h>

#include <functional>

#include "backend/atomic_file.h"
#include "backend/engine/process_record.h"
#include "backend/errors.h"
#include "backend/lan/store.h"
#include "backend/library/downloads.h"
#include "backend/prompt/prompt_api.h"
#include "backend/prompt/prompt_rules.h"
#include "common/file_text.h"
#include "common/update_record.h"
#include "platform/secrets.h"
#include "test_support.h"

namespace quorvel::backend {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What a read gave: its text, or "! " and the message it refused with.
std::string stored_outcome(const std::function<std::string()>& read) {
  try {
    return read();
  } catch (const ValidationError& e) {
    return std::string("! ") + e.what();
  }
}

// One reader: the file it reads in `dir`, a small text it reads as meant, the largest size it
// takes, and what it makes of the file.
struct StoredFileReader {
  const char* name;
  std::string file;
  std::string valid;
  std::uintmax_t cap;
  std::function<std::string(const fs::path& dir)> read;
};

prompt::PromptEnv prompt_env(const fs::path& dir) {
  prompt::PromptEnv env;
  env.config_dir = dir;
  test::write_file(dir / "machine-id", "00112233445566778899aabbccddeeff\n");
  env.secrets = platform::SecretsSource{dir / "data" / "secret.key", dir / "machine-id", ::getuid()};
  return env;
}

const StoredFileReader kStoredFileReaders[] = {
    {"a stored file read for display", "a.json", R"({"a": 1})", kSettingsFileCap,
     [](const fs::path& dir) { return read_json_file(dir / "a.json").value_or(json("nothing")).dump(); }},
    {"a stored file read before a change", "b.json", R"({"a": 1})", kSettingsFileCap,
     [](const fs::path& dir) {
       StrictReadMessages messages;
       messages.damaged = "损坏";
       return read_json_file(dir / "b.json", true, messages).value_or(json("nothing")).dump();
     }},
    {"the engine's process record", engine::kRecordFile, R"({"pid": 12, "owned": true})", kSettingsFileCap,
     [](const fs::path& dir) { return engine::read_record(dir).dump(); }},
    {"lan-access.json at the gate", "lan-access.json", R"({"enabled": true, "code": "ABCDEFGH"})", kSettingsFileCap,
     [](const fs::path& dir) {
       const auto read = lan::ConfigFile(dir / "lan-access.json").read(0);
       return std::string(read.enabled ? "on" : "off") + " " + read.code;
     }},
    {"lan-access.json before a change", "lan-access.json", R"({"enabled": false})", kSettingsFileCap,
     [](const fs::path& dir) { return lan::ConfigFile(dir / "lan-access.json").read_strict().dump(); }},
    {"prompt-api.json shown", "prompt-api.json", R"({"provider": "openai"})", prompt::kProviderFileCap,
     [](const fs::path& dir) { return prompt::public_view(prompt_env(dir)).value("provider", ""); }},
    {"prompt-api.json before a save", "prompt-api.json", R"({"provider": "openai"})", prompt::kProviderFileCap,
     [](const fs::path& dir) { return prompt::save(prompt_env(dir), {{"provider", "deepseek"}, {"key", "k"}}).value("provider", ""); }},
    {"prompt-agents.json", "prompt-agents.json", R"({"create": "自定规则"})", prompt::kRulesFileCap,
     [](const fs::path& dir) { return prompt::system_for(dir, "create", false).find("自定规则") != std::string::npos ? "custom" : "default"; }},
    {"download settings", "download-settings.json", R"({"enabled": true, "download_dir": "/somewhere"})",
     kSettingsFileCap,
     [](const fs::path& dir) {
       const auto s = assets::read_download_settings(dir);
       return std::string(s.enabled ? "on " : "off ") + s.download_dir;
     }},
    {"pending-update.json", std::string(kPendingRecord), R"({"format": 1, "version": "9.9.9"})", kSettingsFileCap,
     [](const fs::path& dir) {
       return read_pending_update(dir).status == PendingRead::Status::damaged ? std::string("damaged")
                                                                                : std::string("read");
     }},
};

TEST(OversizedStoredFiles, ReadAsDamagedWithoutBeingRead) {
  for (const StoredFileReader& reader : kStoredFileReaders) {
    auto run = [&](const std::string& text) {
      test::TempDir dir;
      test::write_file(dir / reader.file, text);
      return stored_outcome([&] { return reader.read(dir.path()); });
    };
    const std::string damaged = run("{\"a\": [1,");
    // The fixture shows something: the small file is read otherwise.
    ASSERT_NE(run(reader.valid), damaged) << reader.name;
    // Valid JSON may end in white space; a file of exactly the cap is taken (a reader on a
    // smaller cap than its own would refuse it), one byte past the cap is too much.
    EXPECT_EQ(run(reader.valid + std::string(1000, ' ')), run(reader.valid)) << reader.name;
    EXPECT_EQ(run(reader.valid + std::string(reader.cap - reader.valid.size(), ' ')), run(reader.valid)) << reader.name;
    EXPECT_EQ(run(reader.valid + std::string(reader.cap + 1 - reader.valid.size(), ' ')), damaged) << reader.name;
  }
}

}  // namespace
}  // namespace quorvel::backend
