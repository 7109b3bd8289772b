#include "backend/maintenance/safe_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/errors.h"
#include "test_support.h"

namespace quorvel::backend::maintenance {
namespace {
namespace fs = std::filesystem;

struct ExtractMember {
  std::string name;
  std::string data;
  bool symlink = false;
};

// An archive written with libzip: each member stored as given (a name ending in "/" is a folder).
void write_extract_zip(const fs::path& file, const std::vector<ExtractMember>& members) {
  int error = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const ExtractMember& m : members) {
    zip_int64_t index;
    if (!m.name.empty() && m.name.back() == '/') {
      index = zip_dir_add(z, m.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
      index = zip_file_add(z, m.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(index, 0) << m.name << ": " << zip_strerror(z);
    if (m.symlink) {
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
  }
  ASSERT_EQ(zip_close(z), 0);
}

std::vector<std::string> extract_tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(fs::relative(entry.path(), root).generic_string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SafeExtract, RefusesHostileMembersBeforeWritingAnything) {
  struct Case {
    std::vector<ExtractMember> members;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"ok.txt", "x"}, {"../x", "evil"}}, "压缩包路径越界：../x"},
      {{{"ok.txt", "x"}, {"/abs", "evil"}}, "压缩包包含非法路径：/abs"},
      {{{"ok.txt", "x"}, {"C:/x", "evil"}}, "压缩包包含非法路径：C:/x"},
      {{{"ok.txt", "x"}, {"a\\..\\..\\b", "evil"}}, "压缩包路径越界：a\\..\\..\\b"},
      {{{"ok.txt", "x"}, {"dir/x:y", "evil"}}, "压缩包包含非法路径：dir/x:y"},
      {{{"ok.txt", "x"}, {"link", "/etc/passwd", true}}, "压缩包包含非法路径：link"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path archive = dir / "plugin.zip";
    write_extract_zip(archive, c.members);
    const fs::path into = dir / "work" / "unpacked";
    fs::create_directories(into);
    try {
      safe_extract_zip(archive, into);
      ADD_FAILURE() << c.message << " was not refused";
    } catch (const ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_TRUE(extract_tree(into).empty()) << c.message;
    EXPECT_EQ(extract_tree(dir.path()), (std::vector<std::string>{"plugin.zip", "work", "work/unpacked"}));
  }
}

TEST(SafeExtract, RefusesANameWithANulByte) {
  test::TempDir dir;
  const fs::path archive = dir / "nul.zip";
  write_extract_zip(archive, {{"ok.txt", "x"}, {"aXb.txt", "evil"}});
  // The stored name (local and central headers) gets a NUL where the X was.
  std::string bytes = test::read_file(archive);
  for (std::size_t at = bytes.find("aXb.txt"); at != std::string::npos; at = bytes.find("aXb.txt", at)) bytes[at + 1] = '\0';
  test::write_file(archive, bytes);
  const fs::path into = dir / "unpacked";
  fs::create_directories(into);
  try {
    safe_extract_zip(archive, into);
    ADD_FAILURE() << "a NUL in a name was not refused";
  } catch (const ValidationError& e) {
    EXPECT_EQ(std::string(e.what()), "压缩包包含非法路径：a");
  }
  EXPECT_TRUE(extract_tree(into).empty());
}

TEST(SafeExtract, CapsEntriesAndUnpackedBytes) {
  test::TempDir dir;
  {
    std::vector<ExtractMember> many;
    for (int i = 0; i < 20'001; ++i) many.push_back({"f/" + std::to_string(i), ""});
    write_extract_zip(dir / "many.zip", many);
  }
  {
    // 1,025 members of 1 MiB of zeros: a few megabytes packed, just over 1 GiB unpacked.
    const std::string mebibyte(1 << 20, '\0');
    std::vector<ExtractMember> bomb;
    for (int i = 0; i < 1025; ++i) bomb.push_back({"b/" + std::to_string(i), mebibyte});
    write_extract_zip(dir / "bomb.zip", bomb);
    EXPECT_LT(fs::file_size(dir / "bomb.zip"), 16u << 20);
  }
  for (const auto& [archive, message] : std::vector<std::pair<std::string, std::string>>{
           {"many.zip", "压缩包内容超出限制：many.zip"}, {"bomb.zip", "压缩包内容超出限制：b/1024"}}) {
    const fs::path into = dir / ("out-" + archive);
    fs::create_directories(into);
    try {
      safe_extract_zip(dir / archive, into);
      ADD_FAILURE() << archive << " was not refused";
    } catch (const ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_TRUE(extract_tree(into).empty()) << archive;
  }
}

TEST(SafeExtract, WritesFilesAndFindsTheSingleTopFolder) {
  test::TempDir dir;
  write_extract_zip(dir / "p.zip", {{"Plugin-main/", ""},
                                    {"Plugin-main/__init__.py", "print(1)\n"},
                                    {"Plugin-main/./nodes/a.py", "a"},
                                    {"__MACOSX/._x", "junk"}});
  const fs::path into = dir / "unpacked";
  fs::create_directories(into);
  safe_extract_zip(dir / "p.zip", into);
  EXPECT_EQ(extract_tree(into), (std::vector<std::string>{"Plugin-main", "Plugin-main/__init__.py", "Plugin-main/nodes",
                                                          "Plugin-main/nodes/a.py", "__MACOSX", "__MACOSX/._x"}));
  EXPECT_EQ(test::read_file(into / "Plugin-main/__init__.py"), "print(1)\n");
  EXPECT_EQ(extracted_root(into), into / "Plugin-main");

  // Two top entries: the folder itself is the root.
  test::write_file(into / "README", "r");
  EXPECT_EQ(extracted_root(into), into);
}

}  // namespace
}  // namespace quorvel::backend::maintenance
