// The cached inventory answers exactly what a fresh build answers, and lists nothing when
// nothing changed.
#include "backend/models/inventory_cache.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <functional>
#include <thread>

#include "test_support.h"

namespace quorvel::backend::models {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Sets the modification time of every folder under `root` (and the root) an hour back, so no
// folder counts as changed just now.
void settle(const fs::path& root) {
  // One time point shared by every folder, taken from the file-time clock so it can be passed
  // straight to last_write_time; an hour is far enough back that no folder looks recently changed.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::error_code ec;
  // A root that does not exist yet is skipped: the "second" tree is settled on every step,
  // including the steps before it is created. The error_code overloads keep every failure here
  // from throwing.
  if (!fs::exists(root, ec)) return;
  fs::last_write_time(root, past, ec);
  // The loop stops at the first error, and that includes a failed time set below, because the same
  // error code is reused.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Links are left alone, since setting a time through one would touch its target. The iterator
    // does not follow folder links by default, so it does not descend into them either.
    if (it->is_directory() && !it->is_symlink()) fs::last_write_time(it->path(), past, ec);
  }
}

// A new cache has no earlier state, so its answer is the reference that the long-lived cache must
// equal after every change.
nlohmann::ordered_json fresh(const fs::path& workflows, const ModelRoots& roots) {
  InventoryCache cold;
  return cold.build(workflows, roots).to_json();
}

class CachedInventory : public ::testing::Test {
 protected:
  // The template names a lora in a subfolder and a unet that does not exist yet. The files outside
  // the loader folders give the walk something it must list but not match. The roots are the
  // models folder, with a scan list that holds only that folder.
  void SetUp() override {
    workflows = dir.path() / "site/workflows";
    models = dir.path() / "models";
    // The C++ literal holds two backslashes, which are one escaped backslash in the JSON text, so
    // the template's value is flux\real_details.safetensors.
    write_template("a.json", "flux\\\\real_details.safetensors", "deep.safetensors");
    put("models/loras/flux/real_details.safetensors", "1234");
    put("models/grounding-dino/groundingdino_swint_ogc.pth", "dino");
    put("models/other/x.txt", "x");
    roots = {models, {models}};
  }
  void write_template(const std::string& file, const std::string& lora, const std::string& unet) {
    // The names are spliced into the JSON text unescaped, so a caller must pass them already in
    // JSON-escaped form.
    write_file(workflows / file, R"({"1": {"class_type": "LoraLoaderModelOnly", "inputs": {"lora_name": ")" + lora +
                                     R"("}}, "2": {"class_type": "UNETLoader", "inputs": {"unet_name": ")" + unet +
                                     R"("}}})");
  }
  // Relative to the temp folder, so the same helper places files under the models root or under
  // the second root.
  fs::path put(const std::string& relative, const std::string& content) {
    write_file(dir.path() / relative, content);
    return dir.path() / relative;
  }
  // One step of the script: change, settle (unless told not to), then both builds agree.
  void expect_same(const std::string& label) {
    // The member cache keeps its state across every call. Each call is compared with a cold build
    // made at the same moment, over the same roots.
    const auto warm = cache.build(workflows, roots).to_json();
    EXPECT_EQ(warm, fresh(workflows, roots)) << label;
  }

  TempDir dir;
  fs::path workflows, models;
  ModelRoots roots;
  InventoryCache cache;
};

TEST_F(CachedInventory, ScriptedChangesAnswerLikeAFreshBuild) {
  // Settled before the first build as well, so the baseline listing sees only old folder times.
  settle(models);
  // The first warm build has nothing cached yet; it must still equal the cold one.
  expect_same("first build");
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"deep add", [&] { put("models/unet/a/b/c/d/deep.safetensors", "12"); }},
      {"delete", [&] { fs::remove(models / "loras/flux/real_details.safetensors"); }},
      {"rename",
       [&] { fs::rename(models / "unet/a/b/c/d/deep.safetensors", models / "unet/a/b/c/d/Deep-1.safetensors"); }},
      {"same-size replace",
       [&] {
         // "34" has the same two bytes as the "12" written by the deep-add step. After the rename
         // over it, name and size are unchanged and only the content differs.
         put("models/unet/a/tmp", "34");
         fs::rename(models / "unet/a/tmp", models / "unet/a/b/c/d/Deep-1.safetensors");
       }},
      {"companion added", [&] { put("models/grounding-dino/GroundingDINO_SwinT_OGC.cfg.py", "cfg"); }},
      {"folder removed", [&] { fs::remove_all(models / "unet/a/b"); }},
      {"folder renamed", [&] { fs::rename(models / "other", models / "diffusion_models"); put("models/diffusion_models/deep.safetensors", "5"); }},
      {"root replaced",
       [&] {
         // Same layout under a new root folder (every folder a new one), where one file then moves.
         fs::rename(models, dir.path() / "models-old");
         // The copy makes every folder a new one with the old layout. The cache cannot rely on
         // what it stored for the old root.
         fs::copy(dir.path() / "models-old", models, fs::copy_options::recursive);
         fs::create_directories(models / "diffusion_models/moved");
         fs::rename(models / "diffusion_models/deep.safetensors", models / "diffusion_models/moved/deep.safetensors");
       }},
      {"template changed", [&] { write_template("a.json", "other.safetensors", "deep.safetensors"); put("models/loras/other.safetensors", "77"); }},
      {"template added", [&] { write_template("b.json", "more.safetensors", "x.safetensors"); }},
      {"second root",
       [&] {
         // A scan root is added without changing the first root, so the second tree's file must
         // appear through the scan list alone.
         put("second/loras/more.safetensors", "888");
         roots.scan_roots.push_back(dir.path() / "second");
       }},
      {"first root dropped", [&] { roots = {dir.path() / "second", {dir.path() / "second"}}; }},
      {"roots back", [&] { roots = {models, {models, dir.path() / "second"}}; }},
  };
  // Each step changes the tree, sets every folder time back, then compares. A change must
  // therefore be found even though no folder has a recent time.
  for (const auto& [label, change] : steps) {
    change();
    settle(models);
    settle(dir.path() / "second");
    expect_same(label);
  }
}

TEST_F(CachedInventory, SameSecondChangeWithTimesSetBackIsSeen) {
  // The folder changes just before the listing (its time is recent), then again with its time
  // set back to the value the listing saw.
  put("models/loras/flux/keep.txt", "k");
  const fs::path folder = models / "loras/flux";
  // The folder's exact times are saved before the first listing. keep.txt was written just before,
  // so the folder's modification time is recent at that point.
  struct stat before{};
  ASSERT_EQ(::stat(folder.c_str(), &before), 0);
  expect_same("first");
  fs::remove(folder / "real_details.safetensors");
  put("models/loras/flux/real-details.safetensors", "12345");
  // utimensat restores both times to the nanosecond. The folder then holds a different file under
  // the time the listing saw, so the change can only be caught because that time was recent when
  // listed.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  expect_same("after the hidden change");
  // The lora reference comes first in the template. Its file is now the five-byte "12345" rather
  // than the four-byte "1234".
  EXPECT_EQ(cache.build(workflows, roots).items[0].size, 5u);
}

TEST_F(CachedInventory, WarmCallListsNothing) {
  // Enough folders that the warm look is split over several threads.
  for (int i = 0; i < 1200; ++i) put("models/loras/bulk/" + std::to_string(i) + "/f.bin", "b");
  // Settling makes every one of the 1200 folders look old before the first build.
  settle(models);
  cache.build(workflows, roots);
  // folder_listings is a running count of folder listings. Equal counts after the second build
  // mean it listed no folder at all.
  const auto before = folder_listings();
  const auto again = cache.build(workflows, roots);
  EXPECT_EQ(folder_listings(), before);
  // The lora still reports the four bytes of "1234" without any listing.
  EXPECT_EQ(again.items[0].size, 4u);
  // One file added in each of two far-apart folders: only those folders are listed again.
  put("models/loras/bulk/1000/g.bin", "b");
  put("models/loras/bulk/999/g.bin", "b");
  cache.build(workflows, roots);
  EXPECT_EQ(folder_listings(), before + 2);
}

TEST_F(CachedInventory, InvalidateWalksAgain) {
  settle(models);
  cache.build(workflows, roots);
  const auto before = folder_listings();
  // After invalidate, the warm state is discarded and the next build lists folders again.
  cache.invalidate();
  cache.build(workflows, roots);
  EXPECT_GT(folder_listings(), before);
}

TEST_F(CachedInventory, ConcurrentCallersAgree) {
  settle(models);
  std::vector<std::thread> threads;
  std::vector<nlohmann::ordered_json> answers(6);
  // Six threads call build on one shared cache at once; each stores its answer in its own slot, so
  // no two threads write the same element.
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] { answers[i] = cache.build(workflows, roots).to_json(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, answers[0]);
}

// 20 files plus a subfolder exceed the cap of 10 entries, so the walk stops early. A lookup of a
// known relative path still reaches the file, while a search for a name in an unwalked folder
// fails.
TEST(ModelTreeWalk, EntryCapStopsTheSearchButNotExactLookups) {
  TempDir dir;
  for (int i = 0; i < 20; ++i) write_file(dir.path() / "loras" / ("f" + std::to_string(i) + ".pt"), "x");
  write_file(dir.path() / "loras/sub/wanted.pt", "x");
  ModelTree capped(dir.path(), 10);
  capped.refresh(true, 0);
  EXPECT_TRUE(capped.capped());
  // The aggregate's first three members are the category, the name and the loader folders.
  const ModelReference exact{"lora", "f3.pt", {"loras"}, {}, {}, {}};
  const ModelReference searched{"lora", "wanted.pt", {"loras"}, {}, {}, {}};
  EXPECT_TRUE(locate_model_file(exact, {dir.path()}, {&capped}));
  EXPECT_FALSE(locate_model_file(searched, {dir.path()}, {&capped}));
  ModelTree roomy(dir.path(), 100);
  roomy.refresh(true, 0);
  EXPECT_FALSE(roomy.capped());
  EXPECT_TRUE(locate_model_file(searched, {dir.path()}, {&roomy}));
}

// The two links point back up the tree. Following them would loop without end, or would list a and
// a/b a second time.
TEST(ModelTreeWalk, FolderLinkLoopEnds) {
  TempDir dir;
  write_file(dir.path() / "a/b/model.pt", "x");
  fs::create_directory_symlink(dir.path(), dir.path() / "a/b/up");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "a/b/again");
  ModelTree tree(dir.path());
  const auto before = folder_listings();
  tree.refresh(true, 0);
  // Three listings, one for each real folder: no link was followed.
  EXPECT_EQ(folder_listings() - before, 3u);  // the root, a and a/b
  // The name is given in its key form, model.pt without its dot, and is found under the folder b.
  EXPECT_TRUE(tree.search("modelpt", {"b"}, {}));
}

}  // namespace
}  // namespace quorvel::backend::models
