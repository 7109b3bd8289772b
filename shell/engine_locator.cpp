#include "shell/engine_locator.h"

#include <array>

#include "common/file_text.h"
#include "shell/folders.h"

namespace quorvel::shell {
namespace fs = std::filesystem;

Result<RuntimeLocation> locate_comfy_runtime(std::string_view folder) {
  const std::string_view text = trim_ascii(folder);
  if (text.empty()) return Result<RuntimeLocation>::fail("请先选择 ComfyUI 或整合包文件夹。");
  fs::path dir{std::string(text)};
  if (dir.is_relative()) {
    std::error_code ec;
    dir = fs::current_path(ec) / dir;
  }
  fs::path root = dir;
  if (!is_file(dir / "main.py") && is_file(dir / "ComfyUI" / "main.py")) root = dir / "ComfyUI";
  if (!is_file(root / "main.py")) return Result<RuntimeLocation>::fail("没有找到 ComfyUI，请重新选择文件夹。");

  fs::path parent = root.parent_path();
  if (parent.empty()) parent = root;
  // The package's own interpreter first, then the virtual-environment layouts in their fixed order.
  if (auto python = portable_interpreter(parent)) return Result<RuntimeLocation>::ok({*python, root});
  const std::array candidates{
      root / ".venv" / "Scripts" / "python.exe",  root / ".venv" / "bin" / "python",
      root / "venv" / "Scripts" / "python.exe",   root / "venv" / "bin" / "python",
      parent / ".venv" / "Scripts" / "python.exe", parent / ".venv" / "bin" / "python",
      parent / "venv" / "Scripts" / "python.exe",  parent / "venv" / "bin" / "python",
  };
  for (const fs::path& python : candidates) {
    if (is_file(python)) return Result<RuntimeLocation>::ok({python, root});
  }
  return Result<RuntimeLocation>::fail("这个目录缺少运行环境，请选择完整的 ComfyUI 整合包。");
}

}  // namespace quorvel::shell
