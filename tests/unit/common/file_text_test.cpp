// Reading a small file whole: what the cap admits, that a file above it is never read, and
// that nothing but a regular file is opened.
#include "common/file_text.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "test_support.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// What a read of `path` with `cap` gave: the bytes, or the name of the failure.
std::string small_file_outcome(const fs::path& path, std::uintmax_t cap) {
  std::string bytes = "left from before";
  const auto error = read_small_file(path, cap, bytes);
  if (!error) return bytes;
  EXPECT_EQ(bytes, "") << "a failed read leaves nothing behind";
  switch (*error) {
    case SmallFileError::Missing: return "missing";
    case SmallFileError::Denied: return "denied";
    case SmallFileError::TooLarge: return "too large";
    case SmallFileError::Unreadable: return "unreadable";
  }
  return "?";
}

TEST(SmallFile, TheCapAdmitsUpToItsSizeAndNoMore) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::uintmax_t cap;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", 8, ""},
      {"below the cap", "{}", 8, "{}"},
      {"at the cap", "12345678", 8, "12345678"},
      {"one byte above", "123456789", 8, "too large"},
      {"the settings cap", std::string(kSettingsFileCap, ' '), kSettingsFileCap, std::string(kSettingsFileCap, ' ')},
      {"one byte above the settings cap", std::string(kSettingsFileCap + 1, ' '), kSettingsFileCap, "too large"},
  };
  for (const Case& c : cases) {
    test::write_file(dir / "file", c.content);
    EXPECT_EQ(small_file_outcome(dir / "file", c.cap), c.expected) << c.name;
  }
  EXPECT_EQ(read_small_file(dir / "file"), std::nullopt) << "the default cap is the settings cap";
  test::write_file(dir / "file", R"({"a": 1})");
  EXPECT_EQ(read_small_file(dir / "file"), R"({"a": 1})");
}

// What the kernel reports of `path` while `body` runs: whether it was opened, whether read.
struct Accesses {
  bool opened = false;
  bool read = false;
};
Accesses accesses_during(const fs::path& path, const std::function<void()>& body) {
  Accesses seen;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0) << "inotify";
  if (fd < 0) return seen;
  EXPECT_GE(::inotify_add_watch(fd, path.c_str(), IN_OPEN | IN_ACCESS), 0) << path;
  body();
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      seen.opened |= (event->mask & IN_OPEN) != 0;
      seen.read |= (event->mask & IN_ACCESS) != 0;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(fd);
  return seen;
}

// The file's size alone decides: a file above the cap is neither opened nor read (a terabyte,
// were it read, or a byte past a small cap).
TEST(SmallFile, AFileAboveTheCapIsNotRead) {
  test::TempDir dir;
  const fs::path small = dir / "small.json";
  test::write_file(small, "12345678");
  const Accesses within = accesses_during(small, [&] { EXPECT_EQ(small_file_outcome(small, 8), "12345678"); });
  ASSERT_TRUE(within.opened && within.read) << "the kernel reports no opens or reads of files here";
  test::write_file(small, "123456789");
  const Accesses above = accesses_during(small, [&] { EXPECT_EQ(small_file_outcome(small, 8), "too large"); });
  EXPECT_FALSE(above.opened);
  EXPECT_FALSE(above.read);

  const fs::path sparse = dir / "sparse.json";
  test::write_file(sparse, "");
  std::error_code ec;
  fs::resize_file(sparse, std::uintmax_t{1} << 40, ec);
  if (ec) GTEST_SKIP() << "this file system keeps no sparse terabyte: " << ec.message();
  const Accesses huge = accesses_during(sparse, [&] { EXPECT_EQ(small_file_outcome(sparse, kSettingsFileCap), "too large"); });
  EXPECT_FALSE(huge.opened || huge.read);
}

TEST(SmallFile, OnlyRegularFilesAreOpened) {
  test::TempDir dir;
  EXPECT_EQ(small_file_outcome(dir / "none.json", 64), "missing");
  EXPECT_EQ(small_file_outcome(dir / "none" / "inside.json", 64), "missing");
  fs::create_directories(dir / "folder.json");
  EXPECT_EQ(small_file_outcome(dir / "folder.json", 64), "unreadable");
  // A pipe nobody writes to: opening it to read would wait for a writer for ever.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(small_file_outcome(dir / "pipe.json", 64), "unreadable");
  // A link is followed to the file it names.
  test::write_file(dir / "target.json", "[]");
  fs::create_symlink(dir / "target.json", dir / "link.json");
  EXPECT_EQ(small_file_outcome(dir / "link.json", 64), "[]");
  // Permission bits bind every user but the superuser.
  test::write_file(dir / "closed.json", "[]");
  fs::permissions(dir / "closed.json", fs::perms::none);
  if (::geteuid() != 0) {
    EXPECT_EQ(small_file_outcome(dir / "closed.json", 64), "denied");
  }
}

}  // namespace
}  // namespace quorvel
