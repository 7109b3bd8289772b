/*
 * Exercises install_site, which unpacks a site archive into website-embedded under the desktop
 * data folder and stores the archive's SHA-256 in .bundle-hash, along with its helpers for member
 * paths, version reading, legacy cleanup and retried removal. Each test builds a fresh SharedState
 * in a TempDir through testing::state_in and passes install_site an archive from
 * testing::make_zip. It then checks the resulting folder and the desktop log, where the number of
 * "Extracted" lines shows how many times unpacking really happened. Folders named
 * website-embedded-stage-<pid>-<n> are the fallback when the main copy is held by a running
 * process, and the tests check which of them a later install removes.
 */
#include "shell/site_install.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/build_info.h"
#include "common/embedded_site.h"
#include "common/site_fingerprint.h"
#include "platform/process.h"
#include "shell/desktop_log.h"
#include "shell/digest.h"
#include "shell_fixtures.h"

namespace quorvel::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::read_file;
using test::write_file;

// A small site: index.html and version.json, which the reinstall test shows a valid copy needs,
// plus a directory entry ("workflows/" with empty content) and a file nested in it, so both
// folders and files get extracted.
const std::vector<std::pair<std::string, std::string>> kSite = {
    {"index.html", "<!doctype html>"}, {"version.json", R"({"version":"1.1.0"})"}, {"app.js", "app()"},
    {"workflows/", ""},                {"workflows/edit.json", "{}"},
};

// Returns the desktop log's text, or an empty string when no log exists yet, so count() can run
// before anything was logged; the error_code overload of exists keeps the check from throwing.
std::string log_text(const SharedState& state) {
  std::error_code ec;
  return fs::exists(desktop_log_path(state), ec) ? read_file(desktop_log_path(state)) : "";
}

// Counts overlapping matches too, because each search restarts one character after the last hit:
// count("aaa", "aa") is 2.
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(SiteInstall, SecondStartReusesTheCopy) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  const auto zip = testing::make_zip(kSite);
  const fs::path site = install_site(*state, zip);
  EXPECT_EQ(site, state->desktop_data_dir / "website-embedded");
  EXPECT_EQ(read_file(site / "app.js"), "app()");
  EXPECT_EQ(read_file(site / "workflows" / "edit.json"), "{}");
  // The marker holds the full hex digest of the archive bytes, while the log line names only its
  // first 12 characters.
  EXPECT_EQ(read_file(site / ".bundle-hash"), sha256_hex(zip));
  EXPECT_EQ(count(log_text(*state), "Extracted embedded website bundle (" + sha256_hex(zip).substr(0, 12) + ")"), 1);

  // A hand edit shows whether the second call reused the copy: a new extraction would put "app()"
  // back.
  write_file(site / "app.js", "changed by hand");
  EXPECT_EQ(install_site(*state, zip), site);
  EXPECT_EQ(read_file(site / "app.js"), "changed by hand") << "reused, not extracted again";
  EXPECT_EQ(count(log_text(*state), "Extracted"), 1);

  // A marker ending in CR LF must still count as matching the archive's digest.
  write_file(site / ".bundle-hash", sha256_hex(zip) + "\r\n");
  EXPECT_EQ(install_site(*state, zip), site);
  EXPECT_EQ(count(log_text(*state), "Extracted"), 1) << "a marker with a line break still matches";

  std::vector<std::string> entries;
  // Lists the data folder's top level to show that no website-embedded-stage-* folder is left
  // after an ordinary install.
  for (const auto& e : fs::directory_iterator(state->desktop_data_dir)) entries.push_back(e.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"desktop.log", "website-embedded"})) << "no stage folder left";
}

TEST(SiteInstall, ReinstallsWhenStaleOrIncomplete) {
  // Each pass removes one thing a valid copy needs, or switches to a different archive; each of
  // the four must force a second extraction into the same folder.
  for (const char* damage : {"index.html", "version.json", ".bundle-hash", "other archive"}) {
    TempDir dir;
    auto state = testing::state_in(dir.path());
    const auto zip = testing::make_zip(kSite);
    const fs::path site = install_site(*state, zip);
    write_file(site / "app.js", "changed by hand");
    auto next = zip;
    if (std::string(damage) == "other archive") {
      next = testing::make_zip({{"index.html", "new"}, {"version.json", "{}"}});
    } else {
      fs::remove(site / damage);
    }
    EXPECT_EQ(install_site(*state, next), site) << damage;
    EXPECT_EQ(count(log_text(*state), "Extracted"), 2) << damage;
    // The folder is replaced as a whole. With the same archive, app.js comes back as "app()". The
    // other archive has no app.js, so the hand-edited file must be gone.
    EXPECT_EQ(fs::exists(site / "app.js"), std::string(damage) != "other archive") << "a fresh copy, nothing kept";
    if (fs::exists(site / "app.js")) {
      EXPECT_EQ(read_file(site / "app.js"), "app()") << damage;
    }
  }
}

TEST(SiteInstall, StageFoldersOfLivingProcessesSurvive) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  // A child that waits in pause() until it is killed gives a pid that is certainly alive during
  // the install.
  const pid_t alive = ::fork();
  if (alive == 0) {
    ::pause();
    ::_exit(0);
  }
  // A child that exits at once and is reaped gives a pid that is certainly dead.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);

  const fs::path data = state->desktop_data_dir;
  // Expected result for each stage folder: names carrying the living child's pid or this process's
  // pid stay. The dead pid, a name without the <pid>-<n> form and a pid beyond 32 bits are all
  // removed.
  const std::vector<std::pair<std::string, bool>> stages = {
      {"website-embedded-stage-" + std::to_string(alive) + "-1700000000000", true},
      {"website-embedded-stage-" + std::to_string(::getpid()) + "-1700000000000", true},
      {"website-embedded-stage-" + std::to_string(dead) + "-1700000000000", false},
      {"website-embedded-stage-abc", false},
      {"website-embedded-stage-99999999999-1", false},
  };
  for (const auto& [name, kept] : stages) write_file(data / name / "index.html", "x");
  // A plain file with a stage-like name must be left alone, since only folders are cleanup
  // candidates.
  write_file(data / "website-embedded-stage-file", "a file, not a stage folder");

  install_site(*state, testing::make_zip(kSite));
  for (const auto& [name, kept] : stages) EXPECT_EQ(fs::exists(data / name), kept) << name;
  EXPECT_TRUE(fs::exists(data / "website-embedded-stage-file"));
  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
}

// A process working inside a folder, stopped with the object.
struct ProcessIn {
  // Starts "sleep 30" with the folder as its working directory, so a live process holds the
  // folder; a false result from spawn means the start succeeded.
  explicit ProcessIn(const fs::path& dir) {
    platform::SpawnOptions options;
    options.argv = {"sleep", "30"};
    options.cwd = dir;
    EXPECT_FALSE(platform::spawn(options, child));
  }
  // Stops the child's process tree, allowing up to 500 ms, so no sleeper outlives the test and
  // keeps holding the temporary folder.
  ~ProcessIn() { platform::stop_process_tree(child, std::chrono::milliseconds(500)); }
  platform::Child child;
};

TEST(SiteInstall, HeldCopyIsLeftAndTheStageFolderUsed) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  const fs::path site = install_site(*state, testing::make_zip(kSite));
  // With a live process working inside the installed copy, the test expects the next install to
  // leave that copy alone and fall back.
  ProcessIn backend(site);

  const fs::path used = install_site(*state, testing::make_zip({{"index.html", "new"}, {"version.json", "{}"}}));
  EXPECT_EQ(used.parent_path(), state->desktop_data_dir);
  // The fallback sits beside the held copy and is named website-embedded-stage-<this
  // pid>-<suffix>.
  EXPECT_TRUE(used.filename().string().starts_with("website-embedded-stage-" + std::to_string(::getpid()) + "-"))
      << used;
  EXPECT_EQ(read_file(used / "index.html"), "new");
  EXPECT_EQ(read_file(site / "app.js"), "app()") << "the held copy stays whole";
  EXPECT_NE(log_text(*state).find("website-embedded busy, running from staged embedded directory"), std::string::npos);

  // A stage folder of an ended shell stays while a process still works inside it.
  const fs::path orphan = state->desktop_data_dir / "website-embedded-stage-abc";
  // This stage name carries no pid, so an unheld folder of this name was removed in the previous
  // test; here a live process works inside it and it must survive.
  write_file(orphan / "index.html", "x");
  ProcessIn orphan_backend(orphan);
  install_site(*state, testing::make_zip(kSite));
  EXPECT_TRUE(fs::exists(orphan));
  // The folder the earlier fallback install used belongs to this process, so cleanup must not
  // remove it.
  EXPECT_TRUE(fs::exists(used)) << "this process's own stage folder stays";
}

TEST(SiteInstall, UnsafeMembersAreSkipped) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  // Members mix safe names with escapes: parent traversal, absolute and drive paths, and a name
  // that will contain NUL bytes. Backslash and "." segments that stay inside the site are kept
  // after normalising.
  auto zip = testing::make_zip({{"index.html", "i"}, {"version.json", "{}"}, {"../x.py", "up"}, {"/abs.py", "abs"},
                                {"C:\\x.py", "drive"}, {"a/../../y.py", "up"}, {"nul##.js", "n"},
                                {"sub\\..\\ok.js", "ok"}, {"deep/./f.js", "f"}});
  // Rewrites the placeholder name in the archive's raw bytes so it holds two NUL bytes; the
  // replacement has the same 8-byte length as the placeholder.
  testing::patch_bytes(zip, "nul##.js", std::string("nul\0\0.js", 8));
  const fs::path site = install_site(*state, zip);
  EXPECT_EQ(site, state->desktop_data_dir / "website-embedded");
  EXPECT_EQ(read_file(site / "ok.js"), "ok");
  EXPECT_EQ(read_file(site / "deep" / "f.js"), "f");
  EXPECT_EQ(testing::mode_of(site), 0700u) << "the folders it makes are private";
  EXPECT_EQ(testing::mode_of(site / "deep"), 0700u);
  EXPECT_FALSE(fs::exists(state->desktop_data_dir / "x.py"));
  EXPECT_FALSE(fs::exists(state->desktop_data_dir / "y.py"));
  EXPECT_FALSE(fs::exists("/abs.py"));
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(site)) names.push_back(e.path().lexically_relative(site).string());
  std::sort(names.begin(), names.end());
  // The exact listing shows that each unsafe member was skipped rather than written somewhere
  // inside the site, and that "sub\..\ok.js" ended up at the top as ok.js.
  EXPECT_EQ(names, (std::vector<std::string>{".bundle-hash", "deep", "deep/f.js", "index.html", "ok.js", "version.json"}));
  EXPECT_EQ(count(log_text(*state), "Extracted"), 1);
}

TEST(SiteInstall, MemberPathRules) {
  // Each name maps to a normalised relative path, or to nullopt when refused. Backslashes count as
  // separators, and "." and inner ".." segments collapse. A name is refused if it climbs above the
  // root, starts at a root, has a drive letter (even "c:a.js" with no separator), contains NUL or
  // is empty.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b.js", "a/b.js"},   {"a\\b.js", "a/b.js"}, {"./a.js", "a.js"},  {"a/../b.js", "b.js"},
      {"../a.js", std::nullopt}, {"a/../../b", std::nullopt}, {"/a.js", std::nullopt}, {"\\a.js", std::nullopt},
      {"c:a.js", std::nullopt},  {"C:\\a.js", std::nullopt}, {std::string("a\0b", 3), std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    const auto got = safe_member_path(name);
    // ASSERT ends the test on a mismatch, so got is dereferenced only when both sides agree it
    // holds a value.
    ASSERT_EQ(got.has_value(), expected.has_value()) << name;
    if (got) {
      EXPECT_EQ(got->generic_string(), *expected) << name;
    }
  }
}

TEST(SiteInstall, BrokenArchiveKeepsTheOldCopy) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  const fs::path site = install_site(*state, testing::make_zip(kSite));

  // 200 bytes of value 7 are not an archive, so the install must fail, log the error and return
  // the existing copy untouched.
  std::vector<std::uint8_t> garbage(200, 7);
  EXPECT_EQ(install_site(*state, garbage), site);
  EXPECT_EQ(read_file(site / "app.js"), "app()");
  EXPECT_NE(log_text(*state).find("Embedded extraction failed: 内置资源包损坏："), std::string::npos) << log_text(*state);

  // A stored member whose bytes no longer match its CRC-32.
  auto damaged = testing::make_zip({{"index.html", std::string(64, 'a')}, {"version.json", "{}"}}, true);
  // Changing the last of the 64 "a" bytes keeps the size but no longer matches the recorded
  // CRC-32. The failure therefore comes while reading member data and logs a different message
  // from the unreadable archive above.
  testing::patch_bytes(damaged, std::string(64, 'a'), std::string(63, 'a') + "b");
  EXPECT_EQ(install_site(*state, damaged), site);
  EXPECT_NE(log_text(*state).find("Embedded extraction failed: 读取内置资源失败："), std::string::npos) << log_text(*state);
  EXPECT_EQ(read_file(site / "app.js"), "app()");
}

TEST(SiteInstall, EarlierLayoutsAreRemoved) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  const fs::path data = state->desktop_data_dir;
  // Covers both fixed legacy folders and old-layout stage folders with numeric and non-numeric
  // suffixes; each holds a file, so removal has to be recursive.
  for (const char* name : {"website-patch/a", "website-live/b", "website-live-stage-1/c", "website-live-stage-x/d"})
    write_file(data / name, "x");
  remove_earlier_site_layouts(*state);
  for (const char* name : {"website-patch", "website-live", "website-live-stage-1", "website-live-stage-x"})
    EXPECT_FALSE(fs::exists(data / name)) << name;
  EXPECT_EQ(count(log_text(*state), "Cleaned legacy website-patch/website-live directories"), 1);
  // A second call finds nothing to remove and must not log again.
  remove_earlier_site_layouts(*state);
  EXPECT_EQ(count(log_text(*state), "Cleaned legacy"), 1) << "nothing to clean: no line";
}

TEST(SiteInstall, VersionRule) {
  // The version text is trimmed. Blank, non-string, non-object or unparsable content falls back to
  // "1.0.0", and so does a missing file; "<missing>" means no file is written at all.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":" 1.2.3 "})", "1.2.3"}, {R"({"version":"   "})", "1.0.0"}, {R"({"version":2})", "1.0.0"},
      {R"(["1.2.3"])", "1.0.0"},             {"not json", "1.0.0"},          {"", "<missing>"},
  };
  for (const auto& [content, expected] : cases) {
    TempDir dir;
    if (expected != "<missing>") write_file(dir / "version.json", content);
    EXPECT_EQ(read_site_version(dir.path()), expected == "<missing>" ? "1.0.0" : expected) << content;
  }
}

TEST(SiteInstall, InstalledCopyHasTheBuildSiteFingerprint) {
  TempDir dir;
  auto state = testing::state_in(dir.path());
  // Installs the archive built into the program instead of a test archive.
  const fs::path site = install_site(*state, embedded_site_archive());
  EXPECT_EQ(read_site_version(site), std::string(kVersion)) << "version.json is made from the program version";
  const auto installed = site_fingerprint(site, false);
  ASSERT_TRUE(installed);
  // QUORVEL_SITE_DIR is the build's site folder; both sides get the same false argument, so they
  // are fingerprinted the same way.
  EXPECT_EQ(installed, site_fingerprint(QUORVEL_SITE_DIR, false)) << "the backend serving the build's site agrees";
}

TEST(SiteInstall, RemoveWithRetry) {
  TempDir dir;
  // A folder that does not exist counts as removed, so the call reports success.
  EXPECT_TRUE(remove_dir_all_with_retry(dir / "missing", 2, std::chrono::milliseconds(1)));
  write_file(dir / "t" / "a" / "b", "x");
  EXPECT_TRUE(remove_dir_all_with_retry(dir / "t", 2, std::chrono::milliseconds(1)));
  EXPECT_FALSE(fs::exists(dir / "t"));
}

}  // namespace
}  // namespace quorvel::shell
