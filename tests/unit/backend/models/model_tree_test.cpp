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

TEST(ModelTreeIndex, PatchedIndexAnswersLikeAFreshWalk) {
  TempDir dir;
  const fs::path root = dir.path() / "m";
  for (int f = 0; f < 30; ++f) {
    const std::string folder = (f % 2 ? "loras/" : "vae/") + std::to_string(f % 5) + "/f" + std::to_string(f);
    for (int n = 0; n < 6; ++n) write_file(root / folder / ("k" + std::to_string((f + n) % 9) + ".pt"), "x");
  }
  ModelTree kept(root);
  kept.refresh(true, later());
  const auto answers = [](const ModelTree& tree) {
    std::vector<std::string> all;
    for (int k = 0; k < 12; ++k) {
      const std::string key = "k" + std::to_string(k) + "pt";
      all.push_back(found(tree, key, {}, {}));
      all.push_back(found(tree, key, {}, {"loras"}));
      all.push_back(found(tree, key, {"f3"}, {}));
      all.push_back(found(tree, key, {"2", "f7"}, {"loras"}));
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
  };
  EXPECT_EQ(answers(kept), answers([&] {
              ModelTree fresh(root);
              fresh.refresh(true, later());
              return fresh;
            }()));
  for (const auto& [label, change] : steps) {
    change();
    const auto before = folder_listings();
    kept.refresh(false, later());
    const auto patched = folder_listings() - before;
    ModelTree fresh(root);
    fresh.refresh(true, later());
    EXPECT_LT(patched, folder_listings() - before - patched) << label << ": only changed folders are listed";
    EXPECT_EQ(answers(kept), answers(fresh)) << label;
  }
}

}  // namespace
}  // namespace quorvel::backend::models
