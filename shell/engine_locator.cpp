/*
 * Turns a folder text into the engine root and its interpreter, failing with a launcher message at
 * whichever step finds nothing.
 */
#include "shell/engine_locator.h"

#include "common/file_text.h"
#include "common/launch_contract.h"
#include "shell/folders.h"

namespace quorvel::shell {
namespace fs = std::filesystem;

Result<RuntimeLocation> locate_comfy_runtime(std::string_view folder) {
  const std::string_view text = trim_ascii(folder);
  if (text.empty()) return Result<RuntimeLocation>::fail("请先选择 ComfyUI 或整合包文件夹。");
  fs::path dir{std::string(text)};
  // A relative folder is taken from the current directory; if that cannot be read, the path stays
  // relative.
  if (dir.is_relative()) {
    std::error_code ec;
    dir = fs::current_path(ec) / dir;
  }
  const auto root = engine_folder_in(dir);
  if (!root) return Result<RuntimeLocation>::fail("没有找到 ComfyUI，请重新选择文件夹。");
  if (auto python = engine_interpreter(*root)) return Result<RuntimeLocation>::ok({*python, *root});
  return Result<RuntimeLocation>::fail("这个目录缺少运行环境，请选择完整的 ComfyUI 整合包。");
}

}  // namespace quorvel::shell
