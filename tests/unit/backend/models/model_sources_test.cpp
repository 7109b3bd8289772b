// The source manifest: entry facts under the host rules, the overlay merge, the overlay
// address, and when the overlay is fetched (never waited for, once per lifetime).
#include "backend/models/model_sources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "backend/models/model_inventory.h"
#include "backend/models/model_references.h"
#include "test_support.h"

namespace quorvel::backend::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

const std::string kSourcesDigest(64, 'a');

HostClasses sources_hosts() {
  return parse_hosts(json::parse(R"({"hosts": {"allowed": ["mirror.test", "hub.test", "feed.test"],
                                             "domestic": ["mirror.test", "elsewhere.test"],
                                             "multi_range": ["mirror.test"]}})"));
}

json source_entry(const std::string& url = "https://mirror.test/a.bin") {
  return {{"size", 10}, {"sha256", kSourcesDigest}, {"sources", {{{"label", "镜像"}, {"url", url}}}}};
}

TEST(ModelSourceFacts, HostClassesKeepOnlyAllowedHosts) {
  const HostClasses hosts = sources_hosts();
  EXPECT_TRUE(hosts.is_allowed("MIRROR.test"));
  EXPECT_TRUE(hosts.is_domestic("mirror.test"));
  EXPECT_FALSE(hosts.is_domestic("elsewhere.test"));  // not allowed at all
  EXPECT_TRUE(hosts.is_multi_range("mirror.test"));
  EXPECT_FALSE(hosts.is_multi_range("hub.test"));
}

TEST(ModelSourceFacts, DownloadableOnlyWithSizeDigestAndAnAllowedSource) {
  struct Case {
    const char* what;
    json entry;
    bool downloadable;
    std::size_t sources;
  };
  json no_digest = source_entry();
  no_digest.erase("sha256");
  json short_digest = source_entry();
  short_digest["sha256"] = "abc";
  json zero = source_entry();
  zero["size"] = 0;
  json text_size = source_entry();
  text_size["size"] = "10";
  json refused = source_entry();
  refused["downloadable"] = false;
  json mixed = source_entry();
  mixed["sources"].push_back({{"label", "外站"}, {"url", "https://other.test/a.bin"}});
  const Case cases[] = {
      {"complete", source_entry(), true, 1},
      {"no digest", no_digest, false, 1},
      {"short digest", short_digest, false, 1},
      {"size 0", zero, false, 1},
      {"size as text", text_size, false, 1},
      {"marked by hand", refused, false, 1},
      {"host not allowed", source_entry("https://other.test/a.bin"), false, 0},
      {"plain http", source_entry("http://mirror.test/a.bin"), false, 0},
      {"user info", source_entry("https://u:p@mirror.test/a.bin"), false, 0},
      {"one allowed of two", mixed, true, 1},
  };
  for (const Case& c : cases) {
    const auto facts = facts_of_entry(c.entry, sources_hosts());
    ASSERT_TRUE(facts) << c.what;
    EXPECT_EQ(facts->downloadable, c.downloadable) << c.what;
    EXPECT_EQ(facts->sources.size(), c.sources) << c.what;
  }
  EXPECT_FALSE(facts_of_entry(json("text"), sources_hosts()));
}

TEST(ModelSourceFacts, CompanionsNeedPlainNamesAndAnAllowedSource) {
  json e = source_entry();
  const json source = {{{"label", "镜像"}, {"url", "https://mirror.test/c"}}};
  e["companions"] = {{{"name", "config.json"}, {"sources", source}, {"size", 3}, {"sha256", kSourcesDigest}},
                     {{"name", "../x.py"}, {"sources", source}},
                     {{"name", "a\\b.py"}, {"sources", source}},
                     {{"name", ".."}, {"sources", source}},
                     {{"name", ""}, {"sources", source}},
                     {{"name", "far.json"}, {"sources", {{{"label", "外站"}, {"url", "https://other.test/c"}}}}}};
  const auto facts = facts_of_entry(e, sources_hosts());
  ASSERT_EQ(facts->companions.size(), 1u);
  EXPECT_EQ(facts->companions[0].name, "config.json");
  EXPECT_EQ(facts->companions[0].size, 3u);
  const ordered_json out = facts->to_json();
  EXPECT_EQ(out["companions"][0]["name"], "config.json");
  EXPECT_EQ(out["note"], "");
  EXPECT_EQ(out["license"], "");
}

TEST(ModelSourceMerge, RemoteEntriesReplaceWholeAddOrAreDropped) {
  ordered_json local = ordered_json::object();
  local["a"] = source_entry();
  local["a"]["license"] = "Apache-2.0";
  local["b"] = source_entry("https://mirror.test/b.bin");
  json remote = json::object();
  remote["a"] = source_entry("https://hub.test/a2.bin");  // replaces a whole: the licence goes too
  remote["a"]["size"] = 20;
  remote["c"] = source_entry("https://mirror.test/c.bin");  // a 32nd model
  remote["b"] = {{"size", 5}};                       // broken: b stays as shipped
  remote["d"] = "text";
  const ordered_json merged = merge_items(local, &remote);
  EXPECT_EQ(merged["a"]["size"], 20);
  EXPECT_FALSE(merged["a"].contains("license"));
  EXPECT_EQ(merged["b"]["sources"][0]["url"], "https://mirror.test/b.bin");
  EXPECT_TRUE(facts_of_entry(json(merged["c"]), sources_hosts())->downloadable);
  EXPECT_FALSE(merged.contains("d"));
  // A remote entry whose only source is on a host that is not allowed stays, but offers nothing.
  remote = {{"a", source_entry("https://other.test/a.bin")}};
  const auto facts = facts_of_entry(json(merge_items(local, &remote)["a"]), sources_hosts());
  EXPECT_FALSE(facts->downloadable);
  EXPECT_TRUE(facts->sources.empty());
  EXPECT_EQ(merge_items(local, nullptr), local);
}

TEST(ModelSourceMerge, AnEntryThatOnlyTurnsADownloadOffIsAlwaysTaken) {
  ordered_json local = ordered_json::object();
  for (const char* name : {"a", "b", "c", "f"}) local[name] = source_entry();
  local["a"]["license"] = "Apache-2.0";
  local["a"]["page"] = "https://hub.test/a";
  json remote = json::object();
  remote["a"] = {{"downloadable", false}};
  remote["b"] = {{"downloadable", "no"}};  // not a withdrawal, and incomplete: dropped
  remote["c"] = {{"downloadable", true}};
  remote["e"] = {{"downloadable", false}, {"note", "请到作者页面手动下载"}};  // not shipped: added
  remote["f"] = source_entry("https://hub.test/f.bin");                  // complete: replaces whole
  remote["f"]["downloadable"] = false;
  const ordered_json merged = merge_items(local, &remote);
  const auto a = facts_of_entry(json(merged["a"]), sources_hosts());
  EXPECT_FALSE(a->downloadable);
  // The shipped facts stay for the page: size, digest, sources, licence and page.
  EXPECT_EQ(a->size, 10u);
  EXPECT_EQ(a->sources.size(), 1u);
  EXPECT_EQ(a->license, "Apache-2.0");
  EXPECT_EQ(a->page, "https://hub.test/a");
  EXPECT_TRUE(facts_of_entry(json(merged["b"]), sources_hosts())->downloadable);
  EXPECT_TRUE(facts_of_entry(json(merged["c"]), sources_hosts())->downloadable);
  const auto e = facts_of_entry(json(merged["e"]), sources_hosts());
  EXPECT_FALSE(e->downloadable);
  EXPECT_EQ(e->note, "请到作者页面手动下载");
  EXPECT_EQ(merged["f"]["sources"][0]["url"], "https://hub.test/f.bin");
  EXPECT_FALSE(facts_of_entry(json(merged["f"]), sources_hosts())->downloadable);
}

TEST(ModelSourceMerge, OverlayAddressIsTheFeedsFolder) {
  const struct {
    const char* feed;
    std::optional<std::string> overlay;
  } cases[] = {
      {"https://feed.test/patches/latest.json", "https://feed.test/patches/model_sources.json"},
      {"https://feed.test/patches/latest.json?x=1#y", "https://feed.test/patches/model_sources.json"},
      {"https://feed.test:8443/latest.json", "https://feed.test:8443/model_sources.json"},
      {"https://feed.test", "https://feed.test/model_sources.json"},
      {"http://feed.test/latest.json", std::nullopt},
      {"https://other.test/latest.json", std::nullopt},
      {"https://u@feed.test/latest.json", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_address(c.feed, sources_hosts()), c.overlay) << c.feed;
}

// A site folder with a shipped manifest and a page that names the feed.
class OverlaySite : public ::testing::Test {
 protected:
  void SetUp() override {
    json shipped = json::parse(R"({"schema": 1, "hosts": {"allowed": ["mirror.test", "feed.test"]}})");
    shipped["items"] = {{"a", source_entry()}};
    test::write_file(site.path() / "model_sources.json", shipped.dump());
    test::write_file(site.path() / "index.html",
                     "<!doctype html><head><meta name='quorvel-update-feed' "
                     "content='https://feed.test/p/latest.json'></head>");
  }
  std::chrono::steady_clock::time_point now() {
    std::lock_guard guard(clock_lock);
    return clock;
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard guard(clock_lock);
    clock += by;
  }
  test::TempDir site;
  std::mutex clock_lock;
  std::chrono::steady_clock::time_point clock{};
};

TEST_F(OverlaySite, AStallingOverlayNeverHoldsTheManifest) {
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  std::atomic<int> calls = 0;
  std::string asked;
  ModelSources sources(
      site.path(),
      [&](const std::string& url) {
        std::unique_lock guard(lock);
        asked = url;
        ++calls;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
        json doc;
        doc["items"] = {{"b", source_entry("https://mirror.test/b.bin")}};
        return doc.dump();
      },
      [this] { return now(); });
  // The first call starts the fetch and answers the shipped items while the fetch hangs.
  EXPECT_EQ(sources.manifest().size(), 1u);
  {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return calls == 1; });
  }
  EXPECT_EQ(asked, "https://feed.test/p/model_sources.json");
  EXPECT_EQ(sources.manifest().size(), 1u);
  EXPECT_FALSE(sources.source_info("b"));
  advance(std::chrono::seconds(700));
  EXPECT_EQ(sources.manifest().size(), 1u);  // one fetch at a time
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  sources.refresh_remote_manifest(true);  // waits for nothing new: the running fetch ends first
  for (int i = 0; i < 1000 && !sources.source_info("b"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(sources.source_info("b")->downloadable);
}

TEST_F(OverlaySite, FailuresAreRetriedOnlyAfterTheLifetime) {
  std::atomic<int> calls = 0;
  ModelSources sources(
      site.path(),
      [&](const std::string&) -> std::string {
        ++calls;
        throw std::runtime_error("offline");
      },
      [this] { return now(); });
  sources.refresh_remote_manifest(true);
  EXPECT_EQ(calls, 1);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sources.manifest().size(), 1u);
  advance(std::chrono::seconds(599));
  sources.manifest();
  EXPECT_EQ(calls, 1);
  advance(std::chrono::seconds(1));
  sources.manifest();  // starts one in the background
  for (int i = 0; i < 1000 && calls < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(calls, 2);
}

TEST_F(OverlaySite, NoAddressMeansNoFetchButTheTimeIsKept) {
  test::write_file(site.path() / "index.html", "<meta name=\"quorvel-update-feed\" content=\"http://feed.test/x.json\">");
  std::atomic<int> calls = 0;
  ModelSources sources(site.path(), [&](const std::string&) { ++calls; return std::string("{}"); },
                       [this] { return now(); });
  sources.refresh_remote_manifest(true);
  sources.manifest();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(sources.manifest().size(), 1u);
}

// The shipped manifest names exactly the files the shipped templates need.
TEST(ShippedManifest, NamesEveryInventoryItemOnce) {
  const fs::path source = QUORVEL_SOURCE_DIR;
  const auto references = collect_references(read_templates(source / "backend/workflows"));
  const json manifest = json::parse(test::read_file(source / "web/model_sources.json"));
  std::set<std::string> needed, listed;
  for (const ModelReference& r : references) needed.insert(r.name);
  for (const auto& [name, value] : manifest["items"].items()) listed.insert(name);
  EXPECT_EQ(references.size(), 31u);
  EXPECT_EQ(manifest["items"].size(), 31u);
  EXPECT_EQ(listed, needed);
  // Nothing ships as downloadable without a digest.
  const HostClasses hosts = parse_hosts(manifest);
  for (const auto& [name, value] : manifest["items"].items()) {
    const auto facts = facts_of_entry(value, hosts);
    if (facts->downloadable) EXPECT_TRUE(facts->sha256) << name;
    else EXPECT_FALSE(facts->note.empty()) << name;
  }
}

}  // namespace
}  // namespace quorvel::backend::models
