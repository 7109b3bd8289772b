#include "shell/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/errors.h"

namespace quorvel::shell {

namespace {

using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  return to_hex(std::span<const std::uint8_t>(digest, len));
}

}  // namespace

Result<FileCheck> check_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<FileCheck>::fail("无法读取更新文件：" + platform::os_error_text(errno));
  Ctx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  FileCheck check;
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Result<FileCheck>::fail("读取更新文件失败：" + platform::os_error_text(err));
    }
    if (n == 0) break;
    if (check.head.size() < 4) {
      check.head.append(reinterpret_cast<const char*>(buf.data()),
                        std::min<std::size_t>(4 - check.head.size(), static_cast<std::size_t>(n)));
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    check.size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  check.sha256 = finish(ctx.get());
  return Result<FileCheck>::ok(std::move(check));
}

}  // namespace quorvel::shell
