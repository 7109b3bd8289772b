// The name index of one root: many files under one key, keys that share a hash, and an index
// patched by partial listings that answers like one built from scratch.
#include "backend/models/model_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "common/file_text.h"
#include "test_support.h"

namespace quorvel::backend::models {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// A clock an hour ahead, so no folder counts as changed too recently to trust its listing.
double later() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
}

std::string found(const ModelTree& tree, const std::string& key, const std::vector<std::string>& sub_parts,
                  const std::vector<std::string>& folders) {
  const auto path = tree.search(key, sub_parts, folders);
  return path ? fs::relative(*path, tree.root()).string() : "";
}

TEST(ModelTreeIndex, ManyFilesWithOneKeyAcrossFolders) {
  TempDir dir;
  const fs::path root = dir.path() / "m";
  // One key spelt several ways in 240 folders, in and out of loras and flux folders.
  std::vector<std::string> files;
  const char* spellings[] = {"x_1.pt", "X-1.PT", "x1.pt", "x 1.pt"};
  for (int i = 0; i < 240; ++i) {
    const std::string top = i % 3 == 0 ? "loras" : i % 3 == 1 ? "vae" : "Loras";
    const std::string sub = i % 4 == 0 ? "Flux" : "g" + std::to_string(i);
    files.push_back(top + "/" + std::to_string(1000 - i) + "/" + sub + "/" + spellings[i % 4]);
    write_file(root / files.back(), "x");
  }
  write_file(root / "loras/flux/x2.pt", "other key");
  ModelTree tree(root);
  tree.refresh(true, 0);
  // Each answer is the least lower-cased path among the files the rules allow.
  const auto expected = [&](const std::function<bool(const std::string& lower)>& allowed) {
    std::string best, best_lower;
    for (const std::string& file : files) {
      const std::string lower = lower_ascii(file);
      if (allowed(lower) && (best.empty() || lower < best_lower)) {
        best = file;
        best_lower = lower;
      }
    }
    return best;
  };
  EXPECT_EQ(found(tree, "x1pt", {}, {}), expected([](const std::string&) { return true; }));
  EXPECT_EQ(found(tree, "x1pt", {"flux"}, {}),
            expected([](const std::string& f) { return f.find("/flux/") != std::string::npos; }));
  EXPECT_EQ(found(tree, "x1pt", {"flux"}, {"loras"}), expected([](const std::string& f) {
              return f.starts_with("loras/") && f.find("/flux/") != std::string::npos;
            }));
  EXPECT_EQ(found(tree, "x1pt", {"g8"}, {"vae"}), "");  // g8 lies under Loras
  EXPECT_EQ(found(tree, "x2pt", {}, {}), "loras/flux/x2.pt");
  EXPECT_EQ(found(tree, "x3pt", {}, {}), "");
}

TEST(ModelTreeIndex, KeysSharingAHashStayApart) {
  TempDir dir;
  const fs::path root = dir.path() / "m";
  // These two keys have the same 32-bit index hash.
  write_file(root / "loras/m763399", "a");
  write_file(root / "loras/b/m1109514", "b");
  ModelTree tree(root);
  tree.refresh(true, 0);
  EXPECT_EQ(found(tree, "m763399", {}, {}), "loras/m763399");
  EXPECT_EQ(found(tree, "m1109514", {}, {}), "loras/b/m1109514");
  EXPECT_EQ(found(tree, "m1109514", {}, {"vae"}), "");
}

// Both ways of finding changed folders: kernel notices, and a stat of every folder.
class PatchedIndex : public ::testing::TestWithParam<bool> {};

TEST_P(PatchedIndex, AnswersLikeAFreshWalk) {
  TempDir dir;
  // The tree is reached through a link, which may be pointed elsewhere.
  const fs::path root = dir.path() / "m";
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(root, link);
  for (int f = 0; f < 30; ++f) {
    const std::string folder = (f % 2 ? "loras/" : "vae/") + std::to_string(f % 5) + "/f" + std::to_string(f);
    for (int n = 0; n < 6; ++n) write_file(root / folder / ("k" + std::to_string((f + n) % 9) + ".pt"), "x");
  }
  ModelTree kept(link, kMaxRootEntries, GetParam());
  kept.refresh(true, later());
  // Every key under every folder name the steps use, so a file left behind in any folder shows.
  const auto answers = [](const ModelTree& tree) {
    std::vector<std::string> all;
    std::vector<std::vector<std::string>> subs = {{}, {"deeper"}, {"sub"}, {"er"}, {"2", "f7"}};
    for (int f = 0; f < 100; ++f) subs.push_back({"f" + std::to_string(f)});
    for (int k = 0; k < 12; ++k) {
      const std::string key = "k" + std::to_string(k) + "pt";
      for (const auto& sub : subs) {
        all.push_back(found(tree, key, sub, {}));
        all.push_back(found(tree, key, sub, {"loras"}));
      }
    }
    return all;
  };
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"file added", [&] { write_file(root / "loras/0/f5/k10.pt", "x"); }},
      {"file removed", [&] { fs::remove(root / "vae/0/f0/k0.pt"); }},
      {"all of a key removed",
       [&] {
         for (int f = 0; f < 30; ++f) {
           const std::string folder = (f % 2 ? "loras/" : "vae/") + std::to_string(f % 5) + "/f" + std::to_string(f);
           fs::remove(root / folder / "k4.pt");
         }
       }},
      {"folder gone and another made at once",
       [&] {
         fs::remove_all(root / "loras/2/f7");
         write_file(root / "loras/2/f99/k1.pt", "x");
         write_file(root / "vae/new/deep/er/k2.pt", "x");
       }},
      {"folder renamed", [&] { fs::rename(root / "loras/3/f3", root / "loras/3/F3b"); }},
      {"folder replaced by a file", [&] {
         fs::remove_all(root / "loras/4/f9");
         write_file(root / "loras/4/f9", "now a file");
       }},
      {"same folder twice with a file in a new sub-folder", [&] {
         write_file(root / "loras/1/f1/k11.pt", "x");
         write_file(root / "loras/1/f1/sub/k11.pt", "x");
       }},
      {"folder replaced by a copy with one file moved deeper",
       [&] {
         fs::rename(root / "loras/1", dir.path() / "old1");
         fs::copy(dir.path() / "old1", root / "loras/1", fs::copy_options::recursive);
         fs::create_directories(root / "loras/1/f11/deeper");
         fs::rename(root / "loras/1/f11/k2.pt", root / "loras/1/f11/deeper/k2.pt");
       }},
      {"the old folder changed after it moved away", [&] { write_file(dir.path() / "old1/f1/k3.pt", "x"); }},
      {"root replaced by a copy", [&] {
         fs::rename(root, dir.path() / "old-root");
         fs::copy(dir.path() / "old-root", root, fs::copy_options::recursive);
         fs::remove(root / "vae/3/f8/k8.pt");
       }},
      {"root link pointed at a changed copy", [&] {
         fs::copy(root, dir.path() / "m2", fs::copy_options::recursive);
         fs::remove(dir.path() / "m2/vae/4/f4/k5.pt");
         fs::remove(link);
         fs::create_directory_symlink(dir.path() / "m2", link);
       }},
  };
  EXPECT_EQ(answers(kept), answers([&] {
              ModelTree fresh(link);
              fresh.refresh(true, later());
              return fresh;
            }()));
  for (const auto& [label, change] : steps) {
    change();
    const auto before = folder_listings();
    kept.refresh(false, later());
    const auto patched = folder_listings() - before;
    ModelTree fresh(link);
    fresh.refresh(true, later());
    if (!label.starts_with("root")) {
      EXPECT_LT(patched, folder_listings() - before - patched) << label << ": only changed folders are listed";
    }
    EXPECT_EQ(answers(kept), answers(fresh)) << label;
  }
}

INSTANTIATE_TEST_SUITE_P(ModelTreeIndex, PatchedIndex, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "KernelNotices" : "StatEveryFolder"; });

}  // namespace
}  // namespace quorvel::backend::models
