// The library listing and its index: filters, order, reuse of records, pruning and the
// index file shared by threads and processes.
#include "backend/library/history_listing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "backend/library/generation_times.h"
#include "backend/library/history_store.h"
#include "library_fixtures.h"

namespace quorvel::backend::assets {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using backend::testing::library_png;
using backend::testing::put_image;

class HistoryListingTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(output); }
  // A fresh process: indexes that know only the file on disk.
  void restart() { indexes = std::make_unique<HistoryIndexes>(cache); }

  void image(const std::string& name, long long mtime, const backend::testing::TextChunks& text = {}) {
    put_image(output / name, library_png(text), mtime);
  }
  json listing(const std::string& kind = "") {
    return json::parse(list_history(output, *indexes, kind).text());
  }
  std::vector<std::string> names(const std::string& kind = "") {
    std::vector<std::string> out;
    const json all = listing(kind);
    for (const json& item : all["items"]) out.push_back(item["filename"]);
    return out;
  }
  json index_file() { return json::parse(quorvel::test::read_file(history_index_path(cache, fs::canonical(output)))); }

  quorvel::test::TempDir dir;
  fs::path output = dir / "output";
  fs::path cache = dir / "cache";
  std::unique_ptr<HistoryIndexes> indexes = std::make_unique<HistoryIndexes>(cache);
};

TEST_F(HistoryListingTest, FiltersKindsAndSortsNewestFirst) {
  image("Quorvel_00001_.png", 1'700'000'001);
  image("Quorvel_expand_00001_.png", 1'700'000'002);
  image("Quorvel_zimage_00001_.png", 1'700'000'003,
        {{"quorvel_create_settings", R"({"prompt":"p","source_page":"character"})"}});
  image("Quorvel_upscale_00001_.png", 1'700'000'004);
  image("Quorvel_restore_test_00001_.png", 1'700'000'005);
  image("Quorvel_00002_.png", 1'700'000'006);
  image("Other_00001_.png", 1'700'000'007);
  image("Quorvel_00003_.jpg", 1'700'000'008);
  fs::create_symlink(output / "Quorvel_00001_.png", output / "Quorvel_link_.png");
  fs::create_directories(output / "Quorvel_folder_.png");

  EXPECT_EQ(names(), (std::vector<std::string>{"Quorvel_00002_.png", "Quorvel_upscale_00001_.png",
                                                "Quorvel_zimage_00001_.png", "Quorvel_expand_00001_.png",
                                                "Quorvel_00001_.png"}));
  EXPECT_EQ(names("create"), (std::vector<std::string>{"Quorvel_00002_.png", "Quorvel_00001_.png"}));
  EXPECT_EQ(names("undefined").size(), 5u);
  EXPECT_EQ(names("character_part"), std::vector<std::string>{"Quorvel_zimage_00001_.png"});
  EXPECT_EQ(names("expand"), std::vector<std::string>{"Quorvel_expand_00001_.png"});
  EXPECT_EQ(names("upscale"), std::vector<std::string>{"Quorvel_upscale_00001_.png"});
  EXPECT_EQ(names("../*"), std::vector<std::string>{});
  EXPECT_EQ(names("restore"), std::vector<std::string>{});

  const json first = listing()["items"][0];
  EXPECT_EQ(first["duration_seconds"], nullptr);
  EXPECT_EQ(first["favorite"], false);
  EXPECT_EQ(first["kind"], "create");
}

TEST_F(HistoryListingTest, AddsGenerationTimesAndFavourites) {
  image("Quorvel_00001_.png", 1'700'000'001);
  image("Quorvel_00002_.png", 1'700'000'002);
  const json history = {{"status",
                         {{"status_str", "success"},
                          {"completed", true},
                          {"messages", json::array({json::array({"execution_start", {{"timestamp", 1000}}}),
                                                    json::array({"execution_success", {{"timestamp", 13345}}})})}}}};
  save_generation_times(output, json::array({{{"filename", "Quorvel_00001_.png"}, {"subfolder", ""}, {"type", "output"}}}),
                        generation_duration(history));
  update_image(output, "Quorvel_00002_.png", true);
  const json items = listing()["items"];
  EXPECT_EQ(items[0]["filename"], "Quorvel_00002_.png");
  EXPECT_EQ(items[0]["favorite"], true);
  EXPECT_EQ(items[0]["duration_seconds"], nullptr);
  EXPECT_EQ(items[1]["duration_seconds"], 12.345);
  EXPECT_EQ(items[1]["favorite"], false);
  // Rewritten image: the stored time no longer applies.
  put_image(output / "Quorvel_00001_.png", library_png({{"x", "y"}}), 1'700'000'009);
  EXPECT_EQ(listing()["items"][0]["duration_seconds"], nullptr);
}

TEST_F(HistoryListingTest, TheTagFollowsTheWrittenBytes) {
  image("Quorvel_00001_.png", 1'700'000'001);
  image("Quorvel_00002_.png", 1'700'000'002);
  const std::string tag = list_history(output, *indexes, "").tag();
  EXPECT_EQ(tag.size(), 18u);
  EXPECT_EQ(list_history(output, *indexes, "").tag(), tag);
  EXPECT_NE(list_history(output, *indexes, "create").tag(), list_history(output, *indexes, "expand").tag());
  update_image(output, "Quorvel_00001_.png", true);  // a favourite changes only a record's tail
  EXPECT_NE(list_history(output, *indexes, "").tag(), tag);
}

TEST_F(HistoryListingTest, AnUnchangedFolderReadsNoImage) {
  for (int i = 0; i < 20; ++i) image("Quorvel_" + std::to_string(i) + "_.png", 1'700'000'000 + i);
  const auto before = indexes->record_reads();
  const std::string cold = list_history(output, *indexes, "").text();
  EXPECT_EQ(indexes->record_reads() - before, 20u);
  const auto warm = indexes->record_reads();
  EXPECT_EQ(list_history(output, *indexes, "").text(), cold);
  EXPECT_EQ(indexes->record_reads(), warm);
  // A fresh process answers from the index file alone.
  restart();
  EXPECT_EQ(list_history(output, *indexes, "").text(), cold);
  EXPECT_EQ(indexes->record_reads(), 0u);

  // A touched file is read again, and only that one.
  put_image(output / "Quorvel_3_.png", library_png({{"prompt", R"({"500":{"inputs":{"value":"new"}}})"}}),
            1'700'000'100, 5);
  const json items = listing()["items"];
  EXPECT_EQ(indexes->record_reads(), 1u);
  EXPECT_EQ(items[0]["prompt"], "new");
  EXPECT_EQ(index_file()["entries"]["Quorvel_3_.png"]["mtime_ns"], 1'700'000'100'000'000'005LL);

  // A renamed file leaves no stale entry after the next full listing.
  fs::rename(output / "Quorvel_4_.png", output / "Quorvel_renamed_.png");
  listing("create");
  EXPECT_TRUE(index_file()["entries"].contains("Quorvel_4_.png"));  // partial listings do not prune
  listing();
  EXPECT_FALSE(index_file()["entries"].contains("Quorvel_4_.png"));
  EXPECT_TRUE(index_file()["entries"].contains("Quorvel_renamed_.png"));
}

// The index keeps its records compressed in blocks of a few hundred kilobytes: a library
// that fills several of them lists the same bytes warm, from the file, and after a change.
TEST_F(HistoryListingTest, ALibraryOfManyIndexBlocksListsTheSameBytes) {
  for (int i = 0; i < 60; ++i) {
    const std::string prompt = std::to_string(i) + std::string(20'000 + i * 37, 'a' + i % 26);
    image("Quorvel_" + std::to_string(i) + "_.png", 1'700'000'000 + i,
          {{"prompt", R"({"500":{"inputs":{"value":")" + prompt + R"("}}})"}});
  }
  const std::string cold = list_history(output, *indexes, "").text();
  ASSERT_GT(cold.size(), 1'000'000u);
  EXPECT_EQ(list_history(output, *indexes, "").text(), cold);
  restart();
  EXPECT_EQ(list_history(output, *indexes, "").text(), cold);
  EXPECT_EQ(indexes->record_reads(), 0u);
  EXPECT_EQ(list_history(output, *indexes, "").text(), cold);

  // One picture in the middle changes: only it is read, and every other record stays whole.
  put_image(output / "Quorvel_30_.png", library_png({{"prompt", R"({"500":{"inputs":{"value":"changed"}}})"}}),
            1'700'000'030, 7);
  const json items = listing()["items"];
  EXPECT_EQ(indexes->record_reads(), 1u);
  ASSERT_EQ(items.size(), 60u);
  const json before = json::parse(cold)["items"];
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i]["filename"] == "Quorvel_30_.png") {
      EXPECT_EQ(items[i]["prompt"], "changed");
    } else {
      EXPECT_EQ(items[i], before[i]) << i;
    }
  }
  restart();
  EXPECT_EQ(listing()["items"], items);
}

TEST_F(HistoryListingTest, ACorruptIndexCountsAsEmptyAndIsOverwritten) {
  image("Quorvel_1_.png", 1'700'000'001);
  fs::create_directories(cache);
  const fs::path index = history_index_path(cache, fs::canonical(output));
  for (const std::string damaged : {"{not json", R"({"version":2,"entries":{}})",
                                    R"({"version":1,"entries":{"Quorvel_1_.png":{"mtime_ns":1,"size":2,"record":{"a":}}}})"}) {
    restart();
    quorvel::test::write_file(index, damaged);
    EXPECT_EQ(names(), std::vector<std::string>{"Quorvel_1_.png"});
    EXPECT_EQ(index_file()["version"], 1);
    EXPECT_EQ(index_file()["entries"]["Quorvel_1_.png"]["record"]["filename"], "Quorvel_1_.png");
  }
}

TEST_F(HistoryListingTest, AnIndexChangedOnDiskLeavesTheHeldRecordsWhole) {
  for (int i = 0; i < 5; ++i) image("Quorvel_" + std::to_string(i) + "_.png", 1'700'000'000 + i);
  listing();
  const fs::path index = history_index_path(cache, fs::canonical(output));
  for (const bool cold : {true, false}) {
    SCOPED_TRACE(cold ? "records read from the file" : "records just written");
    if (cold) {
      restart();
    } else {
      image("Quorvel_new_.png", 1'700'000'010);
    }
    const auto reads = indexes->record_reads();
    const std::string before = list_history(output, *indexes, "").text();
    EXPECT_EQ(indexes->record_reads() - reads, cold ? 0u : 1u);
    const auto size = fs::file_size(index);
    // Another program empties the file, or rewrites it in place with other bytes.
    fs::resize_file(index, 0);
    EXPECT_EQ(list_history(output, *indexes, "").text(), before);
    quorvel::test::write_file(index, std::string(size, 'x'));
    EXPECT_EQ(list_history(output, *indexes, "").text(), before);
    quorvel::test::write_file(index, R"({"version":1,"entries":{}})");
  }
}

TEST_F(HistoryListingTest, AMissingOutputFolderIsReported) {
  EXPECT_THROW(list_history(dir / "nowhere", *indexes, ""), NotFoundError);
}

TEST_F(HistoryListingTest, ThreadsListingWhileFilesAppearLoseNoRecord) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 60; ++i) image("Quorvel_w" + std::to_string(i) + "_.png", 1'700'000'000 + i);
    done = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      while (!done) list_history(output, *indexes, t == 0 ? "" : "create");
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_EQ(names().size(), 60u);
  EXPECT_EQ(index_file()["entries"].size(), 60u);
}

TEST_F(HistoryListingTest, TwoProcessesSharingTheCacheKeepEveryRecord) {
  // Each process adds its own files and lists; the index file ends with all of them.
  constexpr int kRounds = 15;
  fs::create_directories(cache);
  // Each reads only its own files (as a listing of one kind would), so only the shared
  // index file can bring the other's records together.
  const fs::path root = fs::canonical(output);
  auto work = [&](const std::string& tag) {
    std::vector<ListedFile> own;
    for (int i = 0; i < kRounds; ++i) {
      const std::string name = "Quorvel_" + tag + std::to_string(i) + "_.png";
      image(name, 1'700'000'000 + i);
      own.push_back({name, *status_nofollow(root / name)});
      load_history_records(*indexes, root, own, false);
    }
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      restart();
      work("b");
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  work("a");
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Each process's last listing added a file of its own and wrote; the later write merged
  // whatever the other had written, so nothing is missing without any further listing.
  const json final_entries = index_file()["entries"];
  EXPECT_EQ(final_entries.size(), 2u * kRounds);
  // The other process's records were merged, not read again by this one.
  std::set<std::string> names_in_index;
  for (const auto& [name, entry] : final_entries.items()) names_in_index.insert(name);
  EXPECT_TRUE(names_in_index.contains("Quorvel_b0_.png"));
  EXPECT_TRUE(names_in_index.contains("Quorvel_a0_.png"));
}

}  // namespace
}  // namespace quorvel::backend::assets
