// Storage upkeep: thumbnail, upload and preview scans, the cleans and their summaries.
#include "backend/library/storage.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string_view>

#include "backend/library/history_index.h"
#include "backend/library/history_store.h"
#include "backend/library/thumbnail_key.h"
#include "backend/library/thumbnail_maker.h"
#include "backend/errors.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using backend::testing::encode;
using backend::testing::library_png;
using backend::testing::noise;
using backend::testing::put_image;

// Read at each use: the program may run long before a test starts.
long long now_seconds() { return std::time(nullptr); }
// Ages below are built from it: 40 * kDaySeconds is 3,456,000 s, which puts a file forty days in
// the past.
constexpr long long kDaySeconds = 86'400;

// Not a conversion. It returns n copies of c, so hex('a', 64) is a 64-character name of the
// thumbnail shape, and hex('A', 64) is one with upper-case letters that the cleans leave alone.
std::string hex(char c, int n) { return std::string(n, c); }
// upload('1') is "quorvel_" followed by 32 ones and ".png". That is the upload name shape, so the
// upload scans count it while they skip a name like mine.png.
std::string upload(char c, const char* ext = ".png") { return "quorvel_" + hex(c, 32) + ext; }

// Each test gets a fresh temporary directory holding output, input and cache folders, and a
// history index kept in the cache folder.
class Storage : public ::testing::Test {
 protected:
  // Creates the three folders before any test body runs, so every test starts from three empty
  // folders.
  void SetUp() override {
    for (const fs::path& p : {folders.output, folders.input, folders.cache}) fs::create_directories(p);
  }
  // Uses symlink_status so that a link counts as present even when its target is gone, and no link
  // is followed.
  bool exists(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }
  // dir must stay declared above folders: members are built in declaration order, and folders
  // reads dir.
  quorvel::test::TempDir dir;
  StorageFolders folders{dir / "output", dir / "input", dir / "cache", std::make_shared<HistoryIndexes>(dir / "cache"), {}};
};

// Traces the manual clean. Of seven files, only the 100 s old thumbnail and the 700 s old
// .thumb-*.tmp go. The 'b' thumbnail is too young, the 10 s old temporary too. notes.webp and
// other.tmp do not match either pattern, and the upper-case name is not taken for a thumbnail.
TEST_F(Storage, ManualCacheCleanDeletesOnlyThumbnailsAndKnownTemporaries) {
  const std::string thumb = hex('a', 64) + ".webp";
  put_image(folders.cache / thumb, "webp", now_seconds() - 100);
  put_image(folders.cache / (hex('b', 64) + ".webp"), "webp", now_seconds());           // younger than 5 s
  put_image(folders.cache / "notes.webp", "stray", now_seconds() - 10 * kDaySeconds);  // not ours
  put_image(folders.cache / (hex('A', 64) + ".webp"), "upper", now_seconds() - 10 * kDaySeconds);
  put_image(folders.cache / ".thumb-1234.tmp", "t", now_seconds() - 700);
  put_image(folders.cache / ".thumb-5678.tmp", "t", now_seconds() - 10);
  put_image(folders.cache / "other.tmp", "t", now_seconds() - 7000);
  const json result = clean_cache(folders, "manual");
  EXPECT_EQ(result["thumbnails_deleted"], 1);
  // Two deletions: the one thumbnail plus the one old temporary file.
  EXPECT_EQ(result["deleted_count"], 2);
  EXPECT_FALSE(exists(folders.cache / thumb));
  EXPECT_FALSE(exists(folders.cache / ".thumb-1234.tmp"));
  for (const char* kept : {"notes.webp", ".thumb-5678.tmp", "other.tmp"}) EXPECT_TRUE(exists(folders.cache / kept)) << kept;
  EXPECT_TRUE(exists(folders.cache / (hex('A', 64) + ".webp")));
  // The count left is 1, the young 'b' thumbnail alone: the upper-case file survives and is not
  // counted as a thumbnail either.
  EXPECT_EQ(result["cache"]["thumbnails"]["count"], 1);
  // An unknown mode is refused with ValidationError.
  EXPECT_THROW(clean_cache(folders, "sometimes"), ValidationError);
}

// In auto mode a thumbnail is kept when its key matches an image still in the output folder. An
// unmatched one 5000 s old is removed, and one only 10 s old is left.
TEST_F(Storage, AutoCleanDropsOrphansAndKeepsLiveThumbnails) {
  put_image(folders.output / "Quorvel_create_1.png", library_png(), now_seconds() - 1000);
  const auto status = status_nofollow(folders.output / "Quorvel_create_1.png");
  // The key is built from the canonical output path and the file's mtime in nanoseconds and size.
  // If any of these changes, for example by rewriting the image, the same thumbnail would count as
  // an orphan.
  const std::string live = thumbnail_key(fs::canonical(folders.output) / "Quorvel_create_1.png", status->mtime_ns, status->size) + ".webp";
  put_image(folders.cache / live, "live", now_seconds() - 5000);
  put_image(folders.cache / (hex('c', 64) + ".webp"), "orphan", now_seconds() - 5000);
  put_image(folders.cache / (hex('d', 64) + ".webp"), "young orphan", now_seconds() - 10);
  const json result = clean_cache(folders, "auto");
  EXPECT_EQ(result["thumbnails_deleted"], 1);
  EXPECT_TRUE(exists(folders.cache / live));
  EXPECT_FALSE(exists(folders.cache / (hex('c', 64) + ".webp")));
  EXPECT_TRUE(exists(folders.cache / (hex('d', 64) + ".webp")));
}

// All 3001 files are about 50 s old, so only the count cap can remove them. With the cap at 3000,
// exactly one goes: the oldest.
TEST_F(Storage, AutoCleanEvictsTheOldestBeyondTheCountCap) {
  // Young enough not to be orphans: the cap alone removes them, oldest first.
  for (int i = 0; i < 3001; ++i) {
    char name[80];
    // %064x pads to 64 lowercase hex digits, so i = 255 gives 62 zeros and then "ff", a valid
    // thumbnail name.
    std::snprintf(name, sizeof name, "%064x.webp", i);
    // File 0 is dated 55 s back, file 1 53 s and the rest 50 s. File 0 is therefore the one
    // evicted.
    put_image(folders.cache / name, "x", now_seconds() - 50 + (i == 0 ? -5 : 0) - (i == 1 ? 3 : 0));
  }
  const json result = clean_cache(folders, "auto", 86'400.0, 0.0);
  EXPECT_EQ(result["thumbnails_lru_evicted"], 1);
  char first[80];
  std::snprintf(first, sizeof first, "%064x.webp", 0);
  EXPECT_FALSE(exists(folders.cache / first));
  EXPECT_EQ(result["cache"]["thumbnails"]["count"], 3000);
}

// upload('1') is named by a LoadImage input inside a record's prompt, so it counts as used however
// old it is. upload('2') is 10 s old. upload('3') is 8 days old and unreferenced. mine.png does
// not have the upload name shape.
TEST_F(Storage, UploadsByReferenceAndAge) {
  // One upload referenced by a record, one young, one old and unused.
  put_image(folders.output / "Quorvel_upscale_1.png",
            library_png({{"prompt", R"({"14":{"class_type":"LoadImage","inputs":{"image":")" + upload('1') + R"("}}})"}}),
            now_seconds() - 100);
  put_image(folders.input / upload('1'), "ref", now_seconds() - 40 * kDaySeconds);
  put_image(folders.input / upload('2'), "young", now_seconds() - 10);
  put_image(folders.input / upload('3'), "old", now_seconds() - 8 * kDaySeconds);
  put_image(folders.input / "mine.png", "not an upload", now_seconds() - 40 * kDaySeconds);
  const std::set<std::string> referenced = referenced_uploads(fs::canonical(folders.output), *folders.indexes);
  EXPECT_EQ(referenced, std::set<std::string>{upload('1')});

  // total_count is 3 because mine.png is not counted. The 7d bucket holds the 40-day and 8-day
  // uploads, the 30d bucket only the 40-day one, and all holds 2, since the 10 s old upload is
  // never offered.
  const json summary = uploads_summary(folders, 3600);
  EXPECT_EQ(summary["total_count"], 3);
  EXPECT_EQ(summary["compare_used"]["count"], 1);
  EXPECT_EQ(summary["recent_protected"]["count"], 1);
  EXPECT_EQ(summary["unused"]["count"], 1);
  EXPECT_EQ(summary["cleanup"]["unused"]["count"], 1);
  EXPECT_EQ(summary["cleanup"]["7d"]["count"], 2);
  EXPECT_EQ(summary["cleanup"]["30d"]["count"], 1);
  EXPECT_EQ(summary["cleanup"]["all"]["count"], 2);

  EXPECT_THROW(clean_uploaded_inputs(folders, "forever"), ValidationError);
  // A null scope falls back to "unused", so only the old unreferenced upload('3') is deleted.
  const json result = clean_uploaded_inputs(folders, json());
  EXPECT_EQ(result["scope"], "unused");
  EXPECT_EQ(result["deleted_count"], 1);
  EXPECT_TRUE(exists(folders.input / upload('1')));
  EXPECT_TRUE(exists(folders.input / upload('2')));  // young: never deleted
  EXPECT_FALSE(exists(folders.input / upload('3')));
  EXPECT_TRUE(exists(folders.input / "mine.png"));
}

// Each clean's expected fate for the three ages, listed per case. While running, all three cleans
// keep 120 s and 1200 s and delete 7200 s. After the job, the upload clean deletes all three, the
// prune keeps only 120 s, and the manual clean keeps 120 s and 1200 s.
TEST_F(Storage, AJobThatHasNotEndedKeepsRecentUploadsFromEveryClean) {
  // Unreferenced uploads 2 minutes, 20 minutes and 2 hours old. While a job runs its inputs
  // may be any of the first two, and no clean may take them; once it has ended, each clean
  // falls back to its own grace (upload clean 60 s, scheduled prune 5 minutes; the manual
  // cache clean keeps an hour whatever runs).
  const long long ages[] = {120, 1200, 7200};
  struct Case {
    const char* clean;
    std::function<void(const StorageFolders&)> run;
    bool kept_while_running[3];
    bool kept_after[3];
  };
  const Case cases[] = {
      {"upload clean", [](const StorageFolders& f) { clean_uploaded_inputs(f, "unused"); }, {true, true, false},
       {false, false, false}},
      {"scheduled prune", [](const StorageFolders& f) { scheduled_prune(f); }, {true, true, false}, {true, false, false}},
      {"manual cache clean", [](const StorageFolders& f) { clean_cache(f, "manual"); }, {true, true, false},
       {true, true, false}},
  };
  for (const bool running : {true, false}) {
    // Both passes swap the callback before running the cases, so every clean sees the running
    // state at the moment it is called.
    folders.jobs_active = [running] { return running; };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.clean) + (running ? " while a job runs" : " after the job"));
      // The three uploads are written again for each case, and removed after it, so no case sees
      // what an earlier one left or deleted.
      for (int i = 0; i < 3; ++i) put_image(folders.input / upload(char('a' + i)), "upload", now_seconds() - ages[i]);
      if (std::string_view(c.clean) == "upload clean") {
        // The summary the storage tab shows counts the same uploads as protected.
        const json summary = uploads_summary(folders);
        // 2 while running (the 120 s and 1200 s uploads), 0 after, because both are then past the
        // default grace.
        EXPECT_EQ(summary["recent_protected"]["count"], running ? 2 : 0);
      }
      c.run(folders);
      for (int i = 0; i < 3; ++i) {
        const bool kept = running ? c.kept_while_running[i] : c.kept_after[i];
        EXPECT_EQ(exists(folders.input / upload(char('a' + i))), kept) << ages[i] << " s old";
        fs::remove(folders.input / upload(char('a' + i)));
      }
    }
  }
}

// Slimming swaps an old upload for a smaller WEBP preview only when the saving reaches 15 %.
TEST_F(Storage, SlimmingKeepsOnlyCopiesThatSaveEnough) {
  const fs::path previews = folders.input / ".quorvel-preview";
  const long long old = now_seconds() - 40 * kDaySeconds;
  // Noise as PNG compresses badly; as a 1600-pixel WEBP it is far smaller.
  put_image(folders.input / upload('4'), encode(noise(2000, 1000), ".png"), old);
  // An upload that already is such a WEBP (made the same way, no metadata): another copy
  // would not save 15 %.
  put_image(dir / "seed.png", encode(noise(8, 8), ".png"), old);
  // The seed is made with the same settings the slimming uses. Re-encoding it therefore cannot
  // reach the 15 % saving.
  const auto seed = fitted_webp(dir / "seed.png", {1600, 1'000'000, 82, 4});
  ASSERT_TRUE(seed);
  put_image(folders.input / upload('5', ".webp"), *seed, old);
  // A positive return is the bytes saved: the 2000-pixel-wide PNG is removed, and a 1600-pixel
  // WEBP with the same stem appears under previews.
  EXPECT_GT(slim_upload(folders.input / upload('4'), previews), 0u);
  EXPECT_FALSE(exists(folders.input / upload('4')));
  const fs::path preview = previews / ("quorvel_" + hex('4', 32) + ".webp");
  ASSERT_TRUE(exists(preview));
  const vips::VImage slim = vips::VImage::new_from_file(preview.c_str());
  EXPECT_EQ(slim.width(), 1600);
  // The preview carries the upload's old mtime, so it ages from the upload's time and not from
  // now.
  EXPECT_EQ(status_nofollow(preview)->mtime_ns / 1'000'000'000, old);

  // Zero saved means nothing changes, and the original WEBP stays in place.
  EXPECT_EQ(slim_upload(folders.input / upload('5', ".webp"), previews), 0u);
  EXPECT_TRUE(exists(folders.input / upload('5', ".webp")));
}

// Two 40-day-old create images, one of them a favourite, and one color image 1000 s old. A bad
// scope and a non-boolean flag are both refused.
TEST_F(Storage, ImageCleanMovesNonFavouritesToTheTrash) {
  put_image(folders.output / "Quorvel_create_1.png", library_png(), now_seconds() - 40 * kDaySeconds);
  put_image(folders.output / "Quorvel_create_2.png", library_png(), now_seconds() - 40 * kDaySeconds);
  put_image(folders.output / "Quorvel_color_3.png", library_png(), now_seconds() - 1000);
  update_image(folders.output, "Quorvel_create_2.png", true);
  EXPECT_THROW(clean_asset_images(folders, "ever", json(), json()), ValidationError);
  EXPECT_THROW(clean_asset_images(folders, "all", "yes", json()), ValidationError);

  const json storage = asset_storage(folders);
  EXPECT_EQ(storage["count"], 3);
  EXPECT_EQ(storage["favorites_count"], 1);
  for (const json& group : storage["groups"]) {
    EXPECT_EQ(group["count"], group["kind"] == "create" ? 2 : 1) << group.dump();
  }
  EXPECT_EQ(storage["groups"].size(), 2u);
  // Only create_1 falls in the 30d bucket when favourites are kept: create_2 is a favourite and
  // color_3 is too young.
  EXPECT_EQ(storage["cleanup"]["keep_favorites"]["30d"]["count"], 1);
  EXPECT_EQ(storage["cleanup"]["include_favorites"]["all"]["count"], 3);

  // With the third argument true, the favourite create_2 survives. create_1 and color_3 are moved
  // into the trash, which then holds 2.
  const json result = clean_asset_images(folders, "all", true, false);
  EXPECT_EQ(result["cleaned_count"], 2);
  EXPECT_TRUE(exists(folders.output / "Quorvel_create_2.png"));
  EXPECT_FALSE(exists(folders.output / "Quorvel_create_1.png"));
  EXPECT_EQ(result["storage"]["trash"]["count"], 2);
}

// 3 thumbnails is 2 deleted plus 1 evicted, and 2 image-cache files is input 1 plus preview 1. The
// total is 1,048,576 + 524,288 = 1,572,864 bytes, printed as 1.50 MB with 1 MB taken as 1,048,576
// bytes.
TEST(StartupPrune, LineIsExact) {
  const json result = {{"deleted_count", 5},        {"thumbnails_deleted", 2}, {"thumbnails_lru_evicted", 1},
                       {"input_deleted", 1},        {"preview_deleted", 1},    {"slimmed_count", 3},
                       {"freed_bytes", 1'048'576},  {"slimmed_saved_bytes", 524'288}};
  EXPECT_EQ(startup_prune_line(result),
            "启动缓存维护：清理 5 个文件（缩略图 3 / 原图缓存 2），瘦身旧对比原图 3 张，共释放 1.50 MB");
  // When nothing was deleted or slimmed, the line is empty.
  EXPECT_EQ(startup_prune_line({{"deleted_count", 0}, {"slimmed_count", 0}}), "");
}

}  // namespace
}  // namespace quorvel::backend::assets
