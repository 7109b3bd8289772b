// The download table: segment split, meta checks, targets, and the all-or-nothing start with
// its free-space sum; cancelling a queued task touches no network.
#include "backend/models/model_downloads.h"

#include <gtest/gtest.h>

#include <fstream>

#include "backend/errors.h"
#include "test_support.h"
#include "tests/standins/online/online_standin.h"

namespace quorvel::backend::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(DownloadSegments, FourRangesTileTheFile) {
  const struct {
    std::uint64_t size;
    std::vector<Segment> expected;
  } cases[] = {
      {40, {{0, 9, 0}, {10, 19, 10}, {20, 29, 20}, {30, 39, 30}}},
      {43, {{0, 9, 0}, {10, 19, 10}, {20, 29, 20}, {30, 42, 30}}},
      {33'554'432, {{0, 8'388'607, 0}, {8'388'608, 16'777'215, 8'388'608}, {16'777'216, 25'165'823, 16'777'216},
                    {25'165'824, 33'554'431, 25'165'824}}},
      {3, {{0, 2, 0}}},
      {0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_segments(c.size), c.expected) << c.size;
}

TEST(DownloadSegments, MetaFilesMustTileTheSize) {
  const std::string whole = meta_text(40, split_segments(40));
  const struct {
    const char* what;
    std::string text;
    std::uint64_t size;
    bool valid;
  } cases[] = {
      {"fresh", whole, 40, true},
      {"progress and done", R"({"size":40,"segments":[{"start":0,"end":19,"current":20},{"start":20,"end":39,"current":25}]})", 40, true},
      {"another size", whole, 41, false},
      {"not JSON", "{\"size\":40,", 40, false},
      {"no segments", R"({"size":40,"segments":[]})", 40, false},
      {"a gap", R"({"size":40,"segments":[{"start":0,"end":9,"current":0},{"start":11,"end":39,"current":11}]})", 40, false},
      {"an overlap", R"({"size":40,"segments":[{"start":0,"end":20,"current":0},{"start":20,"end":39,"current":20}]})", 40, false},
      {"short of the end", R"({"size":40,"segments":[{"start":0,"end":38,"current":0}]})", 40, false},
      {"past the end", R"({"size":40,"segments":[{"start":0,"end":40,"current":0}]})", 40, false},
      {"current behind", R"({"size":40,"segments":[{"start":0,"end":19,"current":0},{"start":20,"end":39,"current":19}]})", 40, false},
      {"current beyond", R"({"size":40,"segments":[{"start":0,"end":39,"current":41}]})", 40, false},
      {"negative", R"({"size":40,"segments":[{"start":0,"end":39,"current":-1}]})", 40, false},
      {"text numbers", R"({"size":"40","segments":[{"start":0,"end":39,"current":0}]})", 40, false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_meta(c.text, c.size).has_value(), c.valid) << c.what;
}

TEST(DownloadSegments, TargetsStayBelowTheRoot) {
  const fs::path root = "/m";
  const struct {
    const char* folder;
    const char* name;
    std::optional<fs::path> target;
  } cases[] = {
      {"loras", "flux\\real_details.safetensors", fs::path("/m/loras/flux/real_details.safetensors")},
      {"ultralytics", "bbox/face_yolov8m.pt", fs::path("/m/ultralytics/bbox/face_yolov8m.pt")},
      {"loras", "a//b.safetensors", fs::path("/m/loras/a/b.safetensors")},
      {"loras", "..\\x.safetensors", std::nullopt},
      {"loras", "a/./b", std::nullopt},
      {"loras", "c:x.safetensors", std::nullopt},
      {"..", "x", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(download_target(root, c.folder, c.name), c.target) << c.name;
}

TEST(DownloadSegments, ErrorsAreCutOnACharacterBoundary) {
  const std::string text(400, 'a');
  EXPECT_EQ(cut_error(text).size(), 300u);
  std::string chinese;
  for (int i = 0; i < 301; ++i) chinese += "错";
  EXPECT_EQ(cut_error(chinese), chinese.substr(0, 900));
}

// A model table of two downloadable files and one by hand, under a temporary root.
class DownloadStart : public ::testing::Test {
 protected:
  ModelInventory inventory() const {
    ModelInventory inv;
    inv.root = root.path().string();
    for (const char* name : {"a\\one.safetensors", "two.safetensors", "hand.safetensors", "bad\\..\\x.safetensors"}) {
      InventoryItem item;
      item.reference.name = name;
      item.reference.folders = {"loras"};
      inv.items.push_back(item);
    }
    return inv;
  }
  DownloadOptions options() {
    DownloadOptions o;
    o.source_info = [this](const std::string& name) -> std::optional<SourceFacts> {
      SourceFacts f;
      f.size = sizes.count(name) ? sizes[name] : 100;
      f.sha256 = std::string(64, 'a');
      f.sources = {{"源", source_url}};
      f.downloadable = name != "hand.safetensors";
      return f;
    };
    o.hosts = [] {
      HostClasses h;
      h.allowed = h.domestic = h.multi_range = {"127.0.0.1"};
      return h;
    };
    o.free_space = [this](const fs::path&) { return DiskSpace{7, free, free * 2}; };
    o.retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    return o;
  }
  std::string refusal(ModelDownloads& downloads, const std::vector<std::string>& names) {
    try {
      downloads.start(names, inventory());
    } catch (const ValidationError& e) {
      return e.what();
    }
    return "";
  }
  test::TempDir root;
  std::map<std::string, std::uint64_t> sizes;
  std::uint64_t free = 1ull << 40;
  std::string source_url = "https://127.0.0.1:1/none";
};

TEST_F(DownloadStart, RefusalsQueueNothing) {
  ModelDownloads downloads(options());
  EXPECT_EQ(refusal(downloads, {}), "请选择要下载的模型");
  EXPECT_EQ(refusal(downloads, std::vector<std::string>(101, "two.safetensors")), "请选择要下载的模型");
  EXPECT_EQ(refusal(downloads, {"two.safetensors", "nothing"}), "未找到模型：nothing");
  EXPECT_EQ(refusal(downloads, {"two.safetensors", "hand.safetensors"}), "这个模型需要手动下载：hand.safetensors");
  EXPECT_EQ(refusal(downloads, {"bad\\..\\x.safetensors"}), "模型保存位置无效");
  // Two files that fit one by one but not together: both are refused.
  free = (1ull << 30);
  sizes = {{"a\\one.safetensors", 500ull << 20}, {"two.safetensors", 500ull << 20}};
  EXPECT_EQ(refusal(downloads, {"a\\one.safetensors", "two.safetensors"}), "磁盘空间不足：two.safetensors");
  EXPECT_EQ(downloads.public_tasks().size(), 0u);
  EXPECT_EQ(downloads.active_count(), 0);
}

TEST_F(DownloadStart, BytesAlreadyHereCountAgainstTheNeed) {
  free = (1ull << 30);
  sizes = {{"a\\one.safetensors", 500ull << 20}, {"two.safetensors", 500ull << 20}};
  // 300 MiB of one model are already in its part file (a sparse file is enough).
  fs::create_directories(root.path() / "loras/a");
  {
    std::ofstream part(root.path() / "loras/a/one.safetensors.quorvel-part");
  }
  fs::resize_file(root.path() / "loras/a/one.safetensors.quorvel-part", 300ull << 20);
  source_url = "https://127.0.0.1:1/none";
  ModelDownloads downloads(options());
  EXPECT_EQ(refusal(downloads, {"a\\one.safetensors", "two.safetensors"}), "");
  const auto one = downloads.task("a\\one.safetensors");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->total, 500ull << 20);
  EXPECT_EQ(one->target, (root.path() / "loras/a/one.safetensors").string());
  downloads.cancel_all();
}

TEST_F(DownloadStart, PresentFilesAreSkipped) {
  fs::create_directories(root.path() / "loras");
  test::write_file(root.path() / "loras/two.safetensors", "x");
  ModelDownloads downloads(options());
  EXPECT_TRUE(downloads.start({"two.safetensors"}, inventory()).empty());
  EXPECT_EQ(downloads.public_tasks().size(), 0u);
}

TEST_F(DownloadStart, CancellingAQueuedTaskNeverTouchesTheNetwork) {
  test::TempDir work;
  standins::OnlineStandin server(QUORVEL_SOURCE_DIR, work.path(), {"one.bin=1M"});
  source_url = server.origin() + "/one.bin?stall=60";
  sizes = {{"a\\one.safetensors", 1ull << 20}};
  DownloadOptions o = options();
  o.extra_ca_file = server.ca_file().string();
  o.no_data = std::chrono::seconds(120);
  ModelDownloads downloads(o);
  EXPECT_EQ(downloads.start({"a\\one.safetensors", "two.safetensors"}, inventory()).size(), 2u);
  EXPECT_EQ(downloads.active_count(), 2);
  // The first holds the worker on its stalled request; the second waits in the queue.
  for (int i = 0; i < 2000 && downloads.task("a\\one.safetensors")->state != "downloading"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  downloads.cancel("two.safetensors");
  EXPECT_EQ(downloads.task("two.safetensors")->state, "cancelled");
  EXPECT_EQ(downloads.task("two.safetensors")->error, "");
  downloads.cancel("a\\one.safetensors");
  for (int i = 0; i < 2000 && downloads.task("a\\one.safetensors")->state != "cancelled"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(downloads.task("a\\one.safetensors")->state, "cancelled");
  EXPECT_EQ(downloads.active_count(), 0);
  std::ifstream log(server.log_file());
  std::string line;
  int requests = 0;
  while (std::getline(log, line)) ++requests;
  EXPECT_LE(requests, 1);  // only the first model's, if it got that far
  try {
    downloads.cancel("nothing");
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "没有这个下载任务");
  }
  downloads.clear_finished();
  EXPECT_EQ(downloads.public_tasks().size(), 0u);
}

}  // namespace
}  // namespace quorvel::backend::models
