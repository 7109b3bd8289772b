// The staged update record both sides share: version forms, the program head, the record's
// text and its reading.
#include "common/update_record.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/file_text.h"
#include "test_support.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(ProgramVersion, StrictForm) {
  struct Case {
    const char* text;
    std::optional<VersionTriple> expected;
  };
  const Case cases[] = {
      {"1.2.3", VersionTriple{1, 2, 3}},
      {"0.0.0", VersionTriple{0, 0, 0}},
      {"10.200.999999999", VersionTriple{10, 200, 999999999}},
      {"01.2.3", std::nullopt},
      {"1.02.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {" 1.2.3 ", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.2.1000000000", std::nullopt},
      {"1.2.-3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_program_version(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ProgramVersion, LooseFormOfTheInstalledSite) {
  EXPECT_EQ(read_version_loosely(" v1.2.3 "), (VersionTriple{1, 2, 3}));
  EXPECT_EQ(read_version_loosely("01.2.3"), (VersionTriple{1, 2, 3}));
  EXPECT_EQ(read_version_loosely("1.2"), std::nullopt);
  EXPECT_EQ(read_version_loosely("1.2.x"), std::nullopt);
}

TEST(ProgramHead, OnlyElf) {
  EXPECT_TRUE(is_program_head(std::string_view("\x7f" "ELF\x02\x01", 6)));
  EXPECT_FALSE(is_program_head("MZ\x90\x00"));
  EXPECT_FALSE(is_program_head(std::string_view("\x7f" "EL", 3)));
  EXPECT_FALSE(is_program_head(""));
}

TEST(PendingRecord, TextIsIndentedWithATrailingLineFeedAndReadsBack) {
  test::TempDir dir;
  PendingUpdate record;
  record.version = "1.2.0";
  record.previous = "1.1.0";
  record.exe_path = (dir.path() / "quorvel-update-1.2.0.exe").string();
  record.sha256 = std::string(64, 'a');
  record.size = 123;
  record.prepared_at = "2026-01-02T03:04:05";
  const std::string text = pending_record_text(record);
  EXPECT_EQ(text.substr(0, 17), "{\n  \"format\": 1,\n");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  const auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "previous", "exe_path", "sha256", "size", "prepared_at"}));

  std::ofstream(dir.path() / kPendingRecord) << text;
  const PendingRead read = read_pending_update(dir.path());
  ASSERT_EQ(read.status, PendingRead::Status::ok);
  EXPECT_EQ(read.fields.version, "1.2.0");
  EXPECT_EQ(read.fields.previous, "1.1.0");
  EXPECT_EQ(read.fields.size, 123u);
  EXPECT_EQ(read.fields.exe_path, record.exe_path);
  EXPECT_EQ(read.fields.prepared_at, "2026-01-02T03:04:05");
}

TEST(PendingRecord, MissingDamagedAndLooseFields) {
  test::TempDir dir;
  EXPECT_EQ(read_pending_update(dir.path()).status, PendingRead::Status::missing);
  std::ofstream(dir.path() / kPendingRecord) << "{not json";
  EXPECT_EQ(read_pending_update(dir.path()).status, PendingRead::Status::damaged);
  std::ofstream(dir.path() / kPendingRecord, std::ios::trunc)
      << R"({"version": " 1.2.0 ", "sha256": " ABC ", "size": -5, "exe_path": 7})";
  const PendingRead read = read_pending_update(dir.path());
  ASSERT_EQ(read.status, PendingRead::Status::ok);
  EXPECT_EQ(read.fields.version, "1.2.0");
  EXPECT_EQ(read.fields.sha256, "abc");
  EXPECT_EQ(read.fields.size, 0u);
  EXPECT_EQ(read.fields.exe_path, "");
  EXPECT_TRUE(read.has_version_text);
}

}  // namespace
}  // namespace quorvel
