#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/errors.h"
#include "test_support.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

mode_t stat_mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(AtomicWrite, CreatesAndReplacesWithTheRequestedMode) {
  TempDir dir;
  const auto target = dir / "settings.json";
  ASSERT_FALSE(atomic_write(target, "{\"a\":1}"));
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_EQ(stat_mode_of(target), 0644u);

  // The umask never weakens or strengthens what the caller asked for.
  const mode_t old_umask = ::umask(0077);
  const auto ec = atomic_write(target, "secret", {.sync = false, .mode = 0600});
  const auto ec2 = atomic_write(dir / "public.txt", "p", {.sync = true, .mode = 0644});
  ::umask(old_umask);
  ASSERT_FALSE(ec);
  ASSERT_FALSE(ec2);
  EXPECT_EQ(read_file(target), "secret");
  EXPECT_EQ(stat_mode_of(target), 0600u);
  EXPECT_EQ(stat_mode_of(dir / "public.txt"), 0644u);
  EXPECT_EQ(test::file_names(dir.path()), (std::vector<std::string>{"public.txt", "settings.json"})) << "no temporary left";
}

TEST(AtomicWrite, FailureLeavesNoTemporaryAndTheOldContent) {
  struct Case {
    const char* name;
    std::string target;  // relative to the test folder
    std::errc expected;
  };
  const Case cases[] = {
      {"missing folder", "missing/file.json", std::errc::no_such_file_or_directory},
      {"target is a folder", "box/sub", std::errc::is_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "box/sub");
    write_file(dir / "box/old.txt", "old");
    const auto ec = atomic_write(dir / c.target, "new");
    EXPECT_EQ(ec, std::make_error_code(c.expected)) << ec.message();
    EXPECT_EQ(test::file_names(dir / "box"), (std::vector<std::string>{"old.txt", "sub"}));
    EXPECT_TRUE(fs::is_directory(dir / "box/sub"));
    EXPECT_EQ(read_file(dir / "box/old.txt"), "old");
  }
}

TEST(AtomicWrite, ReadOnlyFolderKeepsTheOldContent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  write_file(dir / "f.json", "old");
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const auto ec = atomic_write(dir / "f.json", "new");
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(ec, std::errc::permission_denied);
  EXPECT_EQ(test::file_names(dir.path()), (std::vector<std::string>{"f.json"}));
  EXPECT_EQ(read_file(dir / "f.json"), "old");
}

TEST(OsErrorText, MatchesThePythonForm) {
  EXPECT_EQ(os_error_text(111), "[Errno 111] Connection refused");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::permission_denied)), "[Errno 13] Permission denied");
  EXPECT_EQ(os_error_text(std::error_code(2, std::system_category()), "/x/配置.json"),
            "[Errno 2] No such file or directory: '/x/配置.json'");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::is_a_directory), "/it's"),
            "[Errno 21] Is a directory: \"/it's\"");
}

}  // namespace
}  // namespace quorvel::platform
