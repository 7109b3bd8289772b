/*
 * Tests the launch contract's two parts, each from a table of cases: reading a port from text, and
 * finding an engine folder and its Python interpreter. Every engine case writes its files into a
 * fresh TempDir, so no case sees another's files.
 */
#include "common/launch_contract.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(LaunchContract, PortTexts) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;       // where a port is required
    std::optional<std::uint16_t> listening;  // where 0 asks for any free port
  };
  // The table fixes the accepted form: at most one plus sign, then decimal digits only, with
  // leading zeros allowed ("080" gives 80). Blanks, a second sign and a hex prefix are refused.
  // 65536 and a 23-digit number are both refused, so a too-large value fails instead of wrapping
  // round.
  const std::vector<Case> cases = {
      {"8800", 8800, 8800},
      {"+8800", 8800, 8800},
      {"+80", 80, 80},
      {"65535", 65535, 65535},
      {"080", 80, 80},
      {"0", std::nullopt, 0},
      {"+0", std::nullopt, 0},
      {"-1", std::nullopt, std::nullopt},
      {"70000", std::nullopt, std::nullopt},
      {"65536", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {" 80", std::nullopt, std::nullopt},
      {" 8800", std::nullopt, std::nullopt},
      {"8800 ", std::nullopt, std::nullopt},
      {"88 00", std::nullopt, std::nullopt},
      {"++8800", std::nullopt, std::nullopt},
      {"+-80", std::nullopt, std::nullopt},
      {"0x50", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each text is read in both modes; only "0" and "+0" come out differently, and they are
    // accepted only when PortZero::Allowed is passed.
    EXPECT_EQ(parse_port(c.text), c.port) << "'" << c.text << "'";
    EXPECT_EQ(parse_port(c.text, PortZero::Allowed), c.listening) << "'" << c.text << "' (listening)";
  }
}

TEST(LaunchContract, EngineFolderAndInterpreter) {
  struct Case {
    const char* name;
    std::vector<std::string> files;      // under the case folder
    const char* chosen;                  // the folder the user names
    std::optional<std::string> engine;   // the engine folder found
    std::optional<std::string> python;   // its interpreter
  };
  // The cases fix the order of the search: a chosen folder with its own main.py wins over its
  // ComfyUI subfolder; python_embeded is tried before python_embedded; .venv before venv; and the
  // engine's own venv before its parent's.
  const std::vector<Case> cases = {
      {"package folder", {"pack/ComfyUI/main.py", "pack/python_embeded/python.exe"}, "pack", "pack/ComfyUI",
       "pack/python_embeded/python.exe"},
      {"Linux layout of the package", {"pack/ComfyUI/main.py", "pack/python_embedded/bin/python3"}, "pack",
       "pack/ComfyUI", "pack/python_embedded/bin/python3"},
      {"python_embeded before python_embedded", {"p/ComfyUI/main.py", "p/python_embedded/python.exe", "p/python_embeded/bin/python3"},
       "p", "p/ComfyUI", "p/python_embeded/bin/python3"},
      {"folder with main.py wins over its ComfyUI", {"e/main.py", "e/ComfyUI/main.py", "e/venv/bin/python"}, "e", "e",
       "e/venv/bin/python"},
      {"engine venv before parent venv", {"x/e/main.py", "x/e/venv/bin/python", "x/.venv/bin/python"}, "x/e", "x/e",
       "x/e/venv/bin/python"},
      {".venv before venv", {"e/main.py", "e/.venv/bin/python", "e/venv/bin/python"}, "e", "e", "e/.venv/bin/python"},
      {"Windows venv layout", {"e/main.py", "e/venv/Scripts/python.exe"}, "e", "e", "e/venv/Scripts/python.exe"},
      {"parent's venv", {"x/e/main.py", "x/venv/bin/python"}, "x/e", "x/e", "x/venv/bin/python"},
      {"engine without interpreter", {"e/main.py"}, "e", "e", std::nullopt},
      {"no engine", {"e/readme.txt", "e/venv/bin/python"}, "e", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The files are written empty; the cases depend only on which paths exist.
    for (const auto& f : c.files) write_file(dir / f, "");
    const auto engine = engine_folder_in(dir / c.chosen);
    // This is an ASSERT, so a mismatch ends the test. Without it, a found engine where none was
    // expected would reach *c.engine on an empty optional.
    ASSERT_EQ(engine.has_value(), c.engine.has_value()) << c.name;
    if (!engine) continue;
    EXPECT_EQ(*engine, dir / *c.engine) << c.name;
    const auto python = engine_interpreter(*engine);
    // Expected paths are joined under the temp folder, so the comparison holds wherever TempDir
    // puts it.
    EXPECT_EQ(python, c.python ? std::optional<fs::path>(dir / *c.python) : std::nullopt) << c.name;
  }
}

TEST(LaunchContract, AFolderIsNoInterpreter) {
  TempDir dir;
  write_file(dir / "e" / "main.py", "");
  // A directory stands at venv's interpreter path.
  fs::create_directories(dir / "e" / "venv" / "bin" / "python");
  write_file(dir / "e" / ".venv" / "bin" / "python", "");
  EXPECT_EQ(engine_interpreter(dir / "e"), dir / "e" / ".venv" / "bin" / "python");
  // With .venv's file gone, only the directory remains, and the expected result is no interpreter
  // rather than the directory.
  fs::remove(dir / "e" / ".venv" / "bin" / "python");
  EXPECT_EQ(engine_interpreter(dir / "e"), std::nullopt);
}

}  // namespace
}  // namespace quorvel
