/*
 * Maps an operating-system error code to a short Chinese reason fit for a user. Codes it does not
 * know give an empty string, and the caller then shows its message without a reason.
 */
#include "backend/errors.h"

#include <cerrno>

namespace quorvel::backend {

std::string plain_os_reason(const std::error_code& ec) {
  // Only generic and system codes are read as errno values; a code from any other category gives
  // empty even when its number equals one of these.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return {};
  switch (ec.value()) {
    case EACCES:
    case EPERM:
      return "没有访问权限";
    case ENOENT:
    case ENOTDIR:
      return "文件或文件夹不存在";
    case ENOEXEC:
      return "文件不是可运行的程序";
    case EIO:
      return "读写出错";
    case EADDRINUSE:
      return "端口已被其他程序占用";
    case EADDRNOTAVAIL:
      return "地址不可用";
    default:
      return {};
  }
}

}  // namespace quorvel::backend
