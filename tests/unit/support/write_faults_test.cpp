#include "support/write_faults.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// Three writes through three routes: the C library, the standard library's file stream, and
// the standard library's file system calls.
void write_three(const fs::path& folder) {
  const int fd = ::open((folder / "a").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) ::close(fd);
  { std::ofstream(folder / "b") << "b"; }
  std::error_code ec;
  fs::create_directory(folder / "c", ec);
}

TEST(WriteFaults, CountsTheWritesOfEachRoute) {
  TempDir dir;
  write_faults::arm(0, write_faults::Fault::no_space);
  write_three(dir.path());
  // The open, the stream's open and its write, the folder.
  EXPECT_EQ(write_faults::disarm(), 4u);
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_TRUE(fs::is_directory(dir / "c"));
}

TEST(WriteFaults, AFullDiskFailsTheNthWriteOnly) {
  TempDir dir;
  write_faults::arm(2, write_faults::Fault::no_space);
  write_three(dir.path());
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b"));  // the stream's open failed
  EXPECT_TRUE(fs::is_directory(dir / "c"));
  errno = 0;
  write_faults::arm(1, write_faults::Fault::no_space);
  EXPECT_EQ(::mkdir((dir / "d").c_str(), 0755), -1);
  EXPECT_EQ(errno, ENOSPC);
  write_faults::arm(1, write_faults::Fault::no_space);
  EXPECT_EQ(::rmdir((dir / "c").c_str()), 0);  // removals free space
  EXPECT_EQ(write_faults::disarm(), 1u);
}

TEST(WriteFaults, AnEndedProcessStopsBeforeTheNthWrite) {
  TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write_faults::arm(2, write_faults::Fault::end_process);
    write_three(dir.path());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), write_faults::kEndedStatus);
  EXPECT_TRUE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_FALSE(fs::exists(dir / "c"));
}

}  // namespace
}  // namespace quorvel::test
