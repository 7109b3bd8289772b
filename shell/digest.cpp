/*
 * Streams a file once through an OpenSSL SHA-256 context, collecting its length and first four
 * bytes along the way for the update flow. The context is freed by its owning pointer on every
 * return path.
 */
#include "shell/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "platform/errors.h"
#include "platform/file.h"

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
  std::error_code ec;
  platform::File file = platform::File::open(path, platform::File::Access::Read, ec);
  if (ec) return Result<FileCheck>::fail("无法读取更新文件：" + platform::os_error_text(ec));
  Ctx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  FileCheck check;
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    const std::size_t n = file.read(buf.data(), buf.size(), ec);
    if (ec) return Result<FileCheck>::fail("读取更新文件失败：" + platform::os_error_text(ec));
    // A zero-length read marks end of file, so an empty file yields size 0, an empty head and the
    // digest of no bytes.
    if (n == 0) break;
    // The head fills across reads: if the first read returns 2 bytes it takes both, and the next
    // read supplies the other 2.
    if (check.head.size() < 4) {
      check.head.append(reinterpret_cast<const char*>(buf.data()), std::min<std::size_t>(4 - check.head.size(), n));
    }
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
    check.size += n;
  }
  check.sha256 = finish(ctx.get());
  return Result<FileCheck>::ok(std::move(check));
}

}  // namespace quorvel::shell
