#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/socket.h"
#include "test_support.h"

namespace quorvel::platform {
namespace {

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

TEST(LocalSocket, OwnerOnlyAndOneLineAtATime) {
  test::TempDir dir;
  const std::string path = (dir / "control.sock").string();
  test::write_file(path, "stale");
  Socket listener;
  ASSERT_FALSE(listen_local(path, 4, listener));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "nobody else may connect";

  const int client = connect_to(path);
  Accepted a = accept_connection(listener);
  ASSERT_FALSE(a.error);
  ASSERT_EQ(::write(client, "state main\nrest", 15), 15);
  EXPECT_EQ(receive_line(a.socket, std::chrono::seconds(1), 100), "state main");
  EXPECT_EQ(receive_line(a.socket, std::chrono::milliseconds(100), 100), std::nullopt) << "no whole line";
  ::close(client);

  const int flood = connect_to(path);
  Accepted b = accept_connection(listener);
  ASSERT_EQ(::write(flood, "0123456789abcdef\n", 17), 17);
  EXPECT_EQ(receive_line(b.socket, std::chrono::seconds(1), 8), std::nullopt) << "too long";
  ::close(flood);
  EXPECT_TRUE(listen_local(std::string(200, 'x'), 1, listener)) << "a path too long for the address";
}

}  // namespace
}  // namespace quorvel::platform
