// Formal tags, commit targets, remote failure texts, remote candidates and which folders
// are engine repositories.
#include "backend/maintenance/comfy_repo.h"

#include <gtest/gtest.h>

#include "comfy_git_fixture.h"

namespace quorvel::backend::maintenance {
namespace {

namespace fs = std::filesystem;

// A formal tag is a lowercase "v" with exactly three dot-separated decimal numbers, optionally
// behind "refs/tags/". A commit target is lowercase hex; the cases bound its length: "abcdef" (6)
// and the 41-character string fail, while "abcdef0" (7) and the 40-character string pass.
// Uppercase letters or a "g" fail.
TEST(ComfyRepoTargets, FormalTagsAndCommitTargets) {
  struct Case {
    const char* text;
    bool tag;
    bool commit;
  };
  const Case cases[] = {
      {"v0.45.0", true, false},       {"refs/tags/v0.46.3", true, false}, {"v10.2.33", true, false},
      {"V0.46.3", false, false},      {"v0.46.3-rc1", false, false},      {"v0.46", false, false},
      {"0.46.3", false, false},       {"v0.46.3.1", false, false},        {"v0..3", false, false},
      {"v0.4a.3", false, false},      {"abc", false, false},              {"abcdef0", false, true},
      {"ABCDEF0", false, false},      {"abcdef", false, false},           {"0123456789abcdef0123456789abcdef01234567", false, true},
      {"0123456789abcdef0123456789abcdef012345678", false, false},       {"abcdefg", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_stable_tag(c.text).has_value(), c.tag) << c.text;
    EXPECT_EQ(is_commit_target(c.text), c.commit) << c.text;
  }
  // Tags compare by number, part by part: 9 < 10 in the middle part. Plain string order would put
  // "v0.9.9" after "v0.10.0".
  EXPECT_LT(*parse_stable_tag("v0.9.9"), *parse_stable_tag("v0.10.0"));
  // Surrounding whitespace and the "refs/tags/" prefix are both removed.
  EXPECT_EQ(clean_target("  refs/tags/v0.45.0 \n"), "v0.45.0");
}

// The raw error detail is matched without regard to case, as "Timeout" and "timed out" show, and
// sorted into a network text or a certificate text. Anything else, even an empty detail, gets the
// general failure text.
TEST(ComfyRepoTargets, FriendlyRemoteErrors) {
  const std::string network = "无法连接 ComfyUI 更新源，请检查网络或代理设置后重试";
  const std::string certificate = "连接更新源时证书校验失败，请检查系统时间或网络代理";
  const std::string other = "检查或拉取 ComfyUI 更新失败，请稍后重试";
  const std::pair<const char*, std::string> cases[] = {
      {"failed to resolve address for github.com", network},
      {"timed out", network},
      {"Operation Timeout", network},
      {"failed to connect to 127.0.0.1", network},
      {"Network is unreachable", network},
      {"connection refused", network},
      {"Connection reset by peer", network},
      {"unexpected EOF", network},
      {"SSL error: certificate verify failed", certificate},
      {"the TLS handshake failed", certificate},
      {"invalid certificate", certificate},
      {"reference 'refs/tags/v9.9.9' not found", other},
      {"", other},
  };
  for (const auto& [detail, expected] : cases) EXPECT_EQ(friendly_remote_error(detail), expected) << detail;
}

TEST(ComfyRepoTargets, MirrorsOnlyForTheUpstream) {
  const RemoteSources sources{{"https://github.com/comfyanonymous/ComfyUI"}, {"https://m1/", "https://m2/", "https://m3/"}, ""};
  // For an upstream origin the list is the origin as given, then each mirror prefix followed by
  // the origin with ".git" added. The host matches in any case, but the user's spelling
  // "GitHub.com" is kept in every candidate.
  EXPECT_EQ(remote_candidates("https://GitHub.com/comfyanonymous/ComfyUI", sources),
            (std::vector<std::string>{"https://GitHub.com/comfyanonymous/ComfyUI",
                                      "https://m1/https://GitHub.com/comfyanonymous/ComfyUI.git",
                                      "https://m2/https://GitHub.com/comfyanonymous/ComfyUI.git",
                                      "https://m3/https://GitHub.com/comfyanonymous/ComfyUI.git"}));
  // An origin already ending in ".git" does not get a second suffix.
  EXPECT_EQ(remote_candidates("https://github.com/comfyanonymous/ComfyUI.git", sources)[1],
            "https://m1/https://github.com/comfyanonymous/ComfyUI.git");
  // An origin that is not an upstream gets no mirrors, only itself.
  EXPECT_EQ(remote_candidates("https://example.org/fork/ComfyUI.git", sources).size(), 1u);
  EXPECT_EQ(built_in_sources().mirror_prefixes.size(), 3u);
}

// The upstream under its old and its present owner; another repository of either owner whose
// name merely begins with the same letters is not it.
TEST(ComfyRepoTargets, UpstreamUnderBothOwners) {
  // Both owners are recognised with any letter case, with or without ".git" or a trailing slash.
  // The repository name must match whole, so "ComfyUI-Manager" and "ComfyUI_examples" are
  // rejected.
  const RemoteSources sources = built_in_sources();
  const std::pair<const char*, bool> cases[] = {
      {"https://github.com/comfyanonymous/ComfyUI", true},
      {"https://github.com/comfyanonymous/ComfyUI.git", true},
      {"https://github.com/Comfy-Org/ComfyUI", true},
      {"https://github.com/comfy-org/comfyui.git", true},
      {"https://github.com/Comfy-Org/ComfyUI/", true},
      {"https://github.com/Comfy-Org/ComfyUI-Manager", false},
      {"https://github.com/comfyanonymous/ComfyUI_examples.git", false},
      {"https://example.org/fork/ComfyUI.git", false},
  };
  for (const auto& [origin, upstream] : cases) {
    EXPECT_EQ(is_upstream(origin, sources), upstream) << origin;
    // Four candidates means the origin plus the three built-in mirror prefixes.
    EXPECT_EQ(remote_candidates(origin, sources).size(), upstream ? 4u : 1u) << origin;
  }
  EXPECT_EQ(remote_candidates("https://github.com/Comfy-Org/ComfyUI", sources)[1],
            sources.mirror_prefixes[0] + "https://github.com/Comfy-Org/ComfyUI.git");
}

// The `comfy_*` keys of the endpoints file replace the upstreams, the mirror prefixes and the
// release API. A file without those keys falls back to the built-in sources.
TEST(ComfyRepoTargets, TestEndpointsReplaceTheSources) {
  test::TempDir dir;
  test::write_file(dir / "endpoints.json",
                   R"({"endpoints": {}, "comfy_upstream": "http://127.0.0.1:9/up",
                       "comfy_mirror_prefixes": ["http://127.0.0.1:9/m1/"], "comfy_release_api": "http://127.0.0.1:9/r"})");
  const RemoteSources replaced = sources_from_endpoints_file(dir / "endpoints.json");
  EXPECT_EQ(replaced.upstreams, std::vector<std::string>{"http://127.0.0.1:9/up"});
  EXPECT_EQ(replaced.mirror_prefixes, std::vector<std::string>{"http://127.0.0.1:9/m1/"});
  EXPECT_EQ(replaced.release_api, "http://127.0.0.1:9/r");
  test::write_file(dir / "plain.json", R"({"endpoints": {}})");
  EXPECT_EQ(sources_from_endpoints_file(dir / "plain.json").upstreams, built_in_sources().upstreams);
}

// A refused folder yields a null repo and a reason. The cases are an empty setting, a missing
// path, a plain folder, and a subfolder of the engine's repository: only a repository's top folder
// is accepted.
TEST(ComfyRepoOpen, UnsupportedFolders) {
  testing::ComfyGitFixture fixture;
  test::TempDir plain;
  fs::create_directories(fixture.engine / "inner");
  const std::pair<std::string, std::string> cases[] = {
      {"", "未配置 ComfyUI 文件夹"},
      {(plain / "missing").string(), "ComfyUI 文件夹不存在"},
      {plain.path().string(), "当前 ComfyUI 目录不是 Git 仓库，暂不支持在线更新"},
      // inside the engine's own repository, but not its top
      {(fixture.engine / "inner").string(), "当前 ComfyUI 目录不是 Git 仓库，暂不支持在线更新"},
  };
  for (const auto& [folder, reason] : cases) {
    const OpenedRepo opened = open_engine_repo(folder);
    EXPECT_FALSE(opened.repo) << folder;
    EXPECT_EQ(opened.reason, reason) << folder;
  }
  // A .git that is not a repository.
  test::write_file(plain / ".git", "gitdir: /nowhere\n");
  // A ".git" entry that points nowhere gets its own reason, apart from "not a Git repository".
  EXPECT_EQ(open_engine_repo(plain.path().string()).reason, "无法读取 ComfyUI 的 Git 仓库信息");
  EXPECT_TRUE(open_engine_repo(fixture.engine.string()).repo);
}

// Only the first `kVersionFileHead` bytes are read. The first assignment holding exactly three
// numbers wins, so "1.2" is skipped for "4.5.6". Either quote may open or close, and whitespace or
// newlines may surround "=". Four parts, a "v", a leading space, or no quotes at all give nothing.
TEST(ComfyRepoVersionFile, FirstAssignmentOfThreeNumbersInTheFileHead) {
  test::TempDir engine;
  // The megabyte of digits serves both as an unterminated quoted value and as filler ahead of the
  // assignment.
  const std::string megabyte(1 << 20, '7');
  const struct {
    std::string text, version;
  } cases[] = {
      {"__version__ = \"0.3.10\"\n", "v0.3.10"},
      {"# the engine\n__version__='1.2.3'\n", "v1.2.3"},
      {"__version__\n=\n\t'1.2.3\"", "v1.2.3"},
      {"__version__ = \"1.2\"\n__version__ = \"4.5.6\"\n", "v4.5.6"},
      {"__version__ = \"1.2.3.4\"", ""},
      {"__version__ = \"v1.2.3\"", ""},
      {"__version__ = \" 1.2.3\"", ""},
      {"__version__ = 1.2.3", ""},
      {"version = \"1.2.3\"", ""},
      // Long lines, as a damaged or hostile file may hold: looked at once, never past the head.
      {"__version__ = " + std::string(100'000, ' ') + "\"1.2.3\"", ""},
      {"__version__ = \"" + std::string(1'000'000, '1') + ".2.3\"", ""},
      {"__version__ = \"" + megabyte, ""},
      {std::string(kVersionFileHead - 22, '#') + "\n__version__ = \"1.2.3\"", "v1.2.3"},
      {std::string(kVersionFileHead - 21, '#') + "\n__version__ = \"1.2.3\"", ""},
      {megabyte + "\n__version__ = \"1.2.3\"", ""},
  };
  for (const auto& c : cases) {
    test::write_file(engine / "comfyui_version.py", c.text);
    EXPECT_EQ(version_file_version(engine.path()), c.version) << c.text.substr(0, 80);
  }
  fs::remove(engine / "comfyui_version.py");
  EXPECT_EQ(version_file_version(engine.path()), "");
}

// Only formal tags count locally. The current version is taken from a tag at HEAD if there is one,
// else from the version file, else from the first 8 characters of the commit.
TEST(ComfyRepoOpen, CurrentVersionAndLocalTags) {
  testing::ComfyGitFixture fixture;
  OpenedRepo opened = open_engine_repo(fixture.engine.string());
  ASSERT_TRUE(opened.repo);
  const auto tags = local_stable_tags(opened.repo.get());
  ASSERT_EQ(tags.size(), 1u);  // v0.46.3 deleted, the release candidate is not formal
  EXPECT_EQ(tags[0].tag.name, "v0.45.0");
  const auto head = head_commit(opened.repo.get());
  EXPECT_EQ(current_version(opened.repo.get(), fixture.engine, tags, head), "v0.45.0");
  // Off a tag: the version file, else the short commit.
  testing::git_in(fixture.engine, {"checkout", "-q", "-f", fixture.commit_rc});
  const auto rc_head = head_commit(opened.repo.get());
  EXPECT_EQ(current_version(opened.repo.get(), fixture.engine, tags, rc_head), "v0.47.0");
  // A version file of one long line gives no version, and the short commit follows.
  test::write_file(fixture.engine / "comfyui_version.py", "__version__ = " + std::string(100'000, ' ') + "\"1.2.3\"\n");
  EXPECT_EQ(current_version(opened.repo.get(), fixture.engine, tags, rc_head), fixture.commit_rc.substr(0, 8));
  fs::remove(fixture.engine / "comfyui_version.py");
  EXPECT_EQ(current_version(opened.repo.get(), fixture.engine, tags, rc_head), fixture.commit_rc.substr(0, 8));
  // A 7-character abbreviation resolves to the full commit id. An id with no matching commit gives
  // an empty result.
  EXPECT_EQ(oid_hex(*resolve_commit(opened.repo.get(), fixture.commit_045.substr(0, 7))), fixture.commit_045);
  EXPECT_FALSE(resolve_commit(opened.repo.get(), "0000000"));
}

}  // namespace
}  // namespace quorvel::backend::maintenance
