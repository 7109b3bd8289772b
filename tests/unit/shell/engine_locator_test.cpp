/*
 * Table tests for locate_comfy_runtime. Each case creates empty files in a fresh temporary folder,
 * passes the picked folder wrapped in spaces, and compares the found root and interpreter, or the
 * error text when the expected root is empty. The cases fix the search order: the picked folder's
 * own main.py comes before an engine subfolder's, the root's venv before the parent's .venv, and
 * the parent's venv is used when the root has none.
 */
#include "shell/engine_locator.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace quorvel::shell {
namespace {
namespace fs = std::filesystem;

struct LocateCase {
  const char* name;
  std::vector<std::string> files;  // relative to the temporary folder
  std::string pick;                // relative folder picked
  std::string root;                // expected root, relative; empty: an error
  std::string python;              // expected interpreter, relative
  std::string error;
};

TEST(EngineLocator, Table) {
  const LocateCase cases[] = {
      {"checkout with venv", {"c/main.py", "c/venv/bin/python"}, "c", "c", "c/venv/bin/python", ""},
      {"package folder picked", {"pack/ComfyUI/main.py", "pack/python_embeded/python.exe"}, "pack", "pack/ComfyUI",
       "pack/python_embeded/python.exe", ""},
      {"package with Linux interpreter", {"pack/ComfyUI/main.py", "pack/python_embedded/bin/python3"}, "pack",
       "pack/ComfyUI", "pack/python_embedded/bin/python3", ""},
      {"own main.py wins over ComfyUI subfolder", {"x/main.py", "x/ComfyUI/main.py", "x/.venv/bin/python"}, "x", "x",
       "x/.venv/bin/python", ""},
      {"root venv before parent .venv", {"p/c/main.py", "p/c/venv/bin/python", "p/.venv/bin/python"}, "p/c", "p/c",
       "p/c/venv/bin/python", ""},
      {"parent venv", {"p/c/main.py", "p/venv/bin/python"}, "p/c", "p/c", "p/venv/bin/python", ""},
      {"missing interpreter", {"m/main.py"}, "m", "", "", "这个目录缺少运行环境，请选择完整的 ComfyUI 整合包。"},
      {"no engine", {"e/readme.txt"}, "e", "", "", "没有找到 ComfyUI，请重新选择文件夹。"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // Contents are irrelevant; only which paths exist matters.
    for (const auto& f : c.files) test::write_file(dir / f, "");
    // The surrounding spaces must be trimmed before the search for any case to pass.
    const auto located = locate_comfy_runtime("  " + (dir / c.pick).string() + " ");
    if (c.root.empty()) {
      EXPECT_FALSE(located) << c.name;
      EXPECT_EQ(located.error, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(located) << c.name << ": " << located.error;
    EXPECT_EQ(located->root, dir / c.root) << c.name;
    EXPECT_EQ(located->python, dir / c.python) << c.name;
  }
  // Input made only of spaces fails with its own message, separate from the missing-engine and
  // missing-interpreter ones.
  EXPECT_EQ(locate_comfy_runtime("   ").error, "请先选择 ComfyUI 或整合包文件夹。");
}

TEST(EngineLocator, AFolderNamedLikeTheInterpreterDoesNotCount) {
  test::TempDir dir;
  test::write_file(dir / "c" / "main.py", "");
  // A directory at the interpreter's path is not taken as the interpreter.
  fs::create_directories(dir / "c" / "venv" / "bin" / "python");
  EXPECT_FALSE(locate_comfy_runtime((dir / "c").string()));
}

}  // namespace
}  // namespace quorvel::shell
