// Open files as owned handles, file facts and the durable copy.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>

#include "test_support.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

FileMode mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Every descriptor this process holds, as /proc lists them.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(File, AccessModesAndTheirCreationRules) {
  TempDir dir;
  const fs::path log = dir / "log.txt";
  std::error_code ec;

  File missing = File::open(log, File::Access::Read, ec);
  EXPECT_FALSE(missing);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

  const mode_t old_umask = ::umask(0);
  for (const char* line : {"one\n", "two\n"}) {
    File append = File::open(log, File::Access::Append, ec, 0600);
    ASSERT_TRUE(append) << ec.message();
    EXPECT_FALSE(append.write_all(line));
  }
  ::umask(old_umask);
  EXPECT_EQ(read_file(log), "one\ntwo\n");
  EXPECT_EQ(mode_of(log), 0600u) << "the mode given at creation";

  File replace = File::open(log, File::Access::Replace, ec, 0644);
  ASSERT_TRUE(replace);
  EXPECT_FALSE(replace.write_all("new"));
  EXPECT_FALSE(replace.sync());
  EXPECT_FALSE(replace.set_mode(0640));
  EXPECT_FALSE(replace.close());
  EXPECT_FALSE(replace);
  EXPECT_EQ(read_file(log), "new") << "an existing file is emptied first";
  EXPECT_EQ(mode_of(log), 0640u);
}

TEST(File, ReadsInOrderAndAtOffsetsWithFactsOfTheOpenFile) {
  TempDir dir;
  write_file(dir / "data", "0123456789");
  std::error_code ec;
  File file = File::open(dir / "data", File::Access::Read, ec);
  ASSERT_TRUE(file);

  char buf[4];
  EXPECT_EQ(file.read(buf, sizeof buf, ec), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(file.read_at(buf, sizeof buf, 7, ec), 3u) << "a short read at the end";
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(file.read(buf, sizeof buf, ec), 4u) << "positioned reads leave the position alone";
  EXPECT_EQ(std::string(buf, 4), "4567");
  EXPECT_EQ(file.read_at(buf, sizeof buf, 10, ec), 0u);
  EXPECT_FALSE(ec);

  // The open file keeps its facts after its name is gone.
  const auto by_name = file_facts(dir / "data");
  fs::remove(dir / "data");
  const auto facts = file.facts();
  ASSERT_TRUE(facts && by_name);
  EXPECT_EQ(facts->size, 10u);
  EXPECT_TRUE(facts->is_regular);
  EXPECT_FALSE(facts->is_dir);
  EXPECT_EQ(facts->inode, by_name->inode);
  EXPECT_EQ(facts->mtime_ns, by_name->mtime_ns);
  EXPECT_FALSE(file_facts(dir / "data", ec));
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(file_facts(dir.path())->is_dir);
}

TEST(File, ClosedWithTheObjectAndMovedWhole) {
  TempDir dir;
  write_file(dir / "data", "x");
  const std::size_t before = open_descriptors();
  {
    std::error_code ec;
    File a = File::open(dir / "data", File::Access::Read, ec);
    File b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    EXPECT_EQ(open_descriptors(), before + 1);
    b = File::open(dir / "data", File::Access::Read, ec);
    EXPECT_EQ(open_descriptors(), before + 1) << "assignment closes what it replaces";
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(File, ReadableFollowsThePermissionBits) {
  TempDir dir;
  write_file(dir / "data", "x");
  EXPECT_TRUE(is_readable(dir / "data"));
  EXPECT_FALSE(is_readable(dir / "missing"));
  fs::permissions(dir / "data", fs::perms::none);
  if (::geteuid() != 0) {
    EXPECT_FALSE(is_readable(dir / "data"));  // root reads everything
  }
}

TEST(FileFacts, LinkFactsDeviceAndChangeTime) {
  TempDir dir;
  write_file(dir / "a.txt", "abc");
  fs::create_symlink(dir / "a.txt", dir / "link");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.txt").c_str(), &st), 0);
  const auto facts = file_facts(dir / "link");
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->is_regular);
  EXPECT_FALSE(facts->is_link);
  EXPECT_EQ(facts->device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(facts->ctime_ns, static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000LL + st.st_ctim.tv_nsec);
  const auto itself = link_facts(dir / "link");
  ASSERT_TRUE(itself);
  EXPECT_TRUE(itself->is_link);
  EXPECT_FALSE(itself->is_regular);
  EXPECT_FALSE(link_facts(dir / "missing"));
}

TEST(ListFolder, EntriesWithTheirTypesUntilToldToStop) {
  TempDir dir;
  write_file(dir / "file.bin", "x");
  fs::create_directory(dir / "sub");
  fs::create_directory_symlink(dir.path(), dir / "loop");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::map<std::string, EntryType> seen;
  EXPECT_FALSE(list_folder(dir.path(), [&](std::string_view name, EntryType type) {
    seen.emplace(std::string(name), type);
    return true;
  }));
  EXPECT_EQ(seen, (std::map<std::string, EntryType>{{"file.bin", EntryType::File},
                                                    {"sub", EntryType::Folder},
                                                    {"loop", EntryType::Link},
                                                    {"pipe", EntryType::Other}}));
  int calls = 0;
  list_folder(dir.path(), [&](std::string_view, EntryType) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(list_folder(dir / "missing", [](std::string_view, EntryType) { return true; }));
}

TEST(DurableCopy, CopiesWholeWithTheModeAndReportsFailures) {
  TempDir dir;
  std::string content(100'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_file(dir / "from", content);
  write_file(dir / "to", std::string(200'000, 'z'));

  std::uint64_t copied = 1;
  EXPECT_FALSE(durable_copy(dir / "from", dir / "to", 0755, copied));
  EXPECT_EQ(copied, content.size());
  EXPECT_EQ(read_file(dir / "to"), content) << "a longer old file is replaced whole";
  EXPECT_EQ(mode_of(dir / "to"), 0755u);

  EXPECT_EQ(durable_copy(dir / "missing", dir / "to2", 0755, copied), std::errc::no_such_file_or_directory);
  EXPECT_EQ(copied, 0u);
  EXPECT_FALSE(fs::exists(dir / "to2")) << "nothing is created when the source cannot be read";
  EXPECT_EQ(durable_copy(dir / "from", dir / "no" / "folder", 0755, copied), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quorvel::platform
