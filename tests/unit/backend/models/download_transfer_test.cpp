// One model file's transfer against the online stand-in: ranged downloads after a probe, the
// single-stream fallbacks, attempts per source, the checks before the file is placed and the
// companions. Waits between attempts are made short; what is counted is the requests. The
// connect and no-data limits keep their long defaults, so a loaded machine only slows a test:
// only a source scripted to stall gets a short one.
#include "backend/models/download_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "backend/models/model_downloads.h"
#include "common/file_text.h"
#include "test_support.h"
#include "tests/standins/online/online_standin.h"

namespace quorvel::backend::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::uint64_t kBig = 40ull << 20;   // ranged: at least 32 MiB
constexpr std::uint64_t kSmall = 1ull << 20;  // one stream

struct TransferServer {
  test::TempDir work;
  std::unique_ptr<standins::OnlineStandin> server;
  std::string big_digest, small_digest;
};
TransferServer* transfer_server = nullptr;

class Transfer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    transfer_server = new TransferServer;
    transfer_server->server = std::make_unique<standins::OnlineStandin>(
        QUORVEL_SOURCE_DIR, transfer_server->work.path(),
        std::vector<std::string>{"big.bin=40M", "small.bin=1M", "cfg.py=1K"});
    const auto root = transfer_server->server->root();
    transfer_server->big_digest = sha256_hex(*read_file_bytes(root / "big.bin"));
    transfer_server->small_digest = sha256_hex(*read_file_bytes(root / "small.bin"));
  }
  static void TearDownTestSuite() {
    delete transfer_server;
    transfer_server = nullptr;
  }
  const standins::OnlineStandin& server() const { return *transfer_server->server; }

  // A source address whose log entries carry this test's mark.
  std::string url(const std::string& file, const std::string& faults = "") const {
    const std::string mark = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return server().origin() + "/" + file + "?t=" + mark + (faults.empty() ? "" : "&" + faults);
  }
  SourceFacts facts(std::uint64_t size, const std::string& digest, std::vector<std::string> urls) const {
    SourceFacts f;
    f.size = size;
    f.sha256 = digest;
    int n = 0;
    for (const std::string& u : urls) f.sources.push_back({"源" + std::to_string(++n), u});
    f.downloadable = true;
    return f;
  }
  TransferSettings settings() const {
    TransferSettings s;
    s.name = "test.bin";
    s.hosts.allowed = s.hosts.domestic = s.hosts.multi_range = {"127.0.0.1"};
    s.retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(2)};
    s.extra_ca_file = server().ca_file().string();
    return s;
  }
  // This test's requests ({query, range, status, sent}) whose query holds `with` (when given),
  // once at least `expected` of them are logged (or the log's limit passed).
  std::vector<json> requests(std::size_t expected = 0, const std::string& with = "") const {
    const std::string mark = "t=" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    return server().log_entries(expected, [&](const json& entry) {
      const std::string query = entry.value("query", "");
      return (query == mark || query.starts_with(mark + "&")) && (with.empty() || query.find(with) != std::string::npos);
    });
  }
  static std::string range_of(const json& request) { return request["headers"].value("range", ""); }
  // The transfer's failure text, or "" when it placed the file.
  std::string run(const SourceFacts& f, const TransferSettings& s, const TransferHooks& hooks = {}) {
    try {
      transfer_model(target, f, s, hooks);
    } catch (const TransferFailed& e) {
      return e.what();
    }
    return "";
  }
  bool same_as_served(const std::string& name) const {
    return read_file_bytes(target) == read_file_bytes(server().root() / name);
  }

  test::TempDir dir;
  fs::path target = dir.path() / "models" / "test.bin";
  std::string part = target.string() + ".quorvel-part";
  std::string meta = part + ".meta.json";

  void SetUp() override { fs::create_directories(target.parent_path()); }
};

TEST_F(Transfer, FourRangesAfterTheProbe) {
  EXPECT_EQ(run(facts(kBig, transfer_server->big_digest, {url("big.bin")}), settings()), "");
  EXPECT_TRUE(same_as_served("big.bin"));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(meta));
  const auto log = requests(5);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(range_of(log[0]), "bytes=0-0");
  std::set<std::string> ranges;
  for (std::size_t i = 1; i < log.size(); ++i) ranges.insert(range_of(log[i]));
  std::set<std::string> expected;
  for (const Segment& s : split_segments(kBig)) {
    expected.insert("bytes=" + std::to_string(s.start) + "-" + std::to_string(s.end));
  }
  EXPECT_EQ(ranges, expected);
  for (const json& r : log) EXPECT_EQ(r["headers"].value("user-agent", ""), "Quorvel/1.0");
}

TEST_F(Transfer, AProbeWithoutUsableRangesGivesOneStream) {
  for (const std::string faults : {"norange=1", "total=123&times=1"}) {
    fs::remove(target);
    const std::string source = url("big.bin", faults);
    EXPECT_EQ(run(facts(kBig, transfer_server->big_digest, {source}), settings()), "") << faults;
    EXPECT_TRUE(same_as_served("big.bin")) << faults;
  }
  const auto log = requests(4);
  ASSERT_EQ(log.size(), 4u);
  for (std::size_t i : {0u, 2u}) EXPECT_EQ(range_of(log[i]), "bytes=0-0");
  for (std::size_t i : {1u, 3u}) {
    EXPECT_EQ(range_of(log[i]), "");
    EXPECT_EQ(log[i]["status"], 200);
  }
}

TEST_F(Transfer, InterruptedRangesResumeAtTheSavedOffsets) {
  // Every request ends after 1 MiB: nine requests per segment cannot finish 10 MiB.
  const std::string failing = run(facts(kBig, transfer_server->big_digest, {url("big.bin", "drop=1048576")}), settings());
  EXPECT_NE(failing.find("分段连接提前中断"), std::string::npos) << failing;
  ASSERT_TRUE(fs::exists(meta));
  EXPECT_EQ(fs::file_size(part), kBig);
  const auto saved = parse_meta(*read_file_bytes(meta), kBig);
  ASSERT_TRUE(saved);
  std::set<std::string> expected;
  for (const Segment& s : *saved) {
    EXPECT_GT(s.current, s.start);
    EXPECT_FALSE(s.done());
    expected.insert("bytes=" + std::to_string(s.current) + "-" + std::to_string(s.end));
  }
  // The second run's requests are told apart by their address: the first run's may still be
  // reaching the log.
  EXPECT_EQ(run(facts(kBig, transfer_server->big_digest, {url("big.bin", "run=2")}), settings()), "");
  EXPECT_TRUE(same_as_served("big.bin"));
  const auto log = requests(5, "run=2");
  ASSERT_EQ(log.size(), 5u);
  std::set<std::string> resumed;
  for (std::size_t i = 1; i < log.size(); ++i) resumed.insert(range_of(log[i]));
  EXPECT_EQ(resumed, expected);
}

TEST_F(Transfer, AMetaFileThatDoesNotTileIsDroppedWithItsPart) {
  test::write_file(part, std::string(16, 'x'));
  test::write_file(meta, R"({"size": 41943040, "segments": [{"start": 0, "end": 5, "current": 0}]})");
  EXPECT_EQ(run(facts(kBig, transfer_server->big_digest, {url("big.bin")}), settings()), "");
  EXPECT_TRUE(same_as_served("big.bin"));
  EXPECT_EQ(requests(5).size(), 5u);
}

TEST_F(Transfer, AttemptsPerSourceFollowTheFailure) {
  struct Case {
    const char* faults;
    std::size_t first_source_requests;
    const char* error;
  };
  const Case cases[] = {
      {"status=404", 1, "HTTP 404"},
      {"status=410", 1, "HTTP 410"},
      {"status=503", 3, "HTTP 503"},
      {"html=1", 1, "下载源返回了网页，可能需要登录或同意许可"},
      {"stall=60", 3, "无法连接：连接超时"},
  };
  for (const Case& c : cases) {
    // The limits are read per request: a first source that stalls (until the client leaves)
    // gets a short one, far beyond any wait for a connection on a loaded machine but not
    // beyond a stall; every other source keeps the long default.
    const bool stalls = std::string_view(c.faults).starts_with("stall");
    TransferSettings s = settings();
    TransferHooks hooks;
    hooks.on_source = [&s, stalls](const std::string& label) {
      s.no_data = stalls && label == "源1" ? std::chrono::seconds(2) : TransferSettings{}.no_data;
    };
    fs::remove(target);
    const std::string bad = url("small.bin", std::string(c.faults) + "&case=" + c.faults);
    const std::string good = url("small.bin", std::string("case=good-") + c.faults);
    EXPECT_EQ(run(facts(kSmall, transfer_server->small_digest, {bad, good}), s, hooks), "") << c.faults;
    EXPECT_TRUE(same_as_served("small.bin")) << c.faults;
    // A stalled request is logged once the client has left it.
    EXPECT_EQ(requests(c.first_source_requests, std::string("&case=") + c.faults).size(), c.first_source_requests) << c.faults;
    EXPECT_EQ(requests(1, std::string("case=good-") + c.faults).size(), 1u) << c.faults;
    // Every source failing names each with its last error.
    fs::remove(target);
    EXPECT_EQ(run(facts(kSmall, transfer_server->small_digest, {bad}), s, hooks), std::string("源1：") + c.error)
        << c.faults;
  }
}

TEST_F(Transfer, ShortAnswersKeepTheirDataLongOnesAreDropped) {
  // The mirror's file is shorter than expected: the data stays for a later attempt.
  const std::string short_error = run(facts(2 * kSmall, transfer_server->small_digest, {url("small.bin")}), settings());
  EXPECT_EQ(short_error, "源1：连接中断，已保留进度，可重新下载继续");
  EXPECT_EQ(fs::file_size(part), kSmall);
  EXPECT_FALSE(fs::exists(target));
  fs::remove(part);
  // Longer than expected: nothing is kept and the next source is not waited for.
  const std::string long_error = run(facts(kSmall / 2, transfer_server->small_digest, {url("small.bin", "long=1")}), settings());
  EXPECT_EQ(long_error, "源1：下载数据超出预期大小，已中止，请更换镜像重试");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(requests(1, "long=1").size(), 1u);
}

TEST_F(Transfer, ASingleStreamResumesByOffset) {
  test::write_file(part, read_file_bytes(server().root() / "small.bin")->substr(0, 1000));
  EXPECT_EQ(run(facts(kSmall, transfer_server->small_digest, {url("small.bin")}), settings()), "");
  EXPECT_TRUE(same_as_served("small.bin"));
  const auto log = requests(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(range_of(log[0]), "bytes=1000-");
  // A mirror that ignores the range sends the whole file again, written from the start.
  fs::remove(target);
  test::write_file(part, std::string(1000, 'z'));
  EXPECT_EQ(run(facts(kSmall, transfer_server->small_digest, {url("small.bin", "norange=1")}), settings()), "");
  EXPECT_TRUE(same_as_served("small.bin"));
}

TEST_F(Transfer, AWrongDigestDeletesThePart) {
  EXPECT_EQ(run(facts(kSmall, std::string(64, '0'), {url("small.bin")}), settings()),
            "SHA256 校验失败，文件已删除，请重试或更换网络");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(Transfer, AFileThatAppearsMeanwhileIsNeverReplaced) {
  TransferHooks hooks;
  hooks.on_verify = [&](int) {
    if (!fs::exists(target)) test::write_file(target, "mine");
  };
  EXPECT_EQ(run(facts(kSmall, transfer_server->small_digest, {url("small.bin")}), settings(), hooks),
            "同名文件已存在，未覆盖");
  EXPECT_EQ(test::read_file(target), "mine");
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(Transfer, OnlyTheMissingCompanionIsFetched) {
  test::write_file(target, "present");
  SourceFacts f = facts(kSmall, transfer_server->small_digest, {url("small.bin")});
  f.companions.push_back({"cfg.py", {{"配置源", url("cfg.py", "html=1")}, {"配置源二", url("cfg.py")}}, 1024, std::nullopt});
  EXPECT_EQ(run(f, settings()), "");
  EXPECT_EQ(test::read_file(target), "present");
  EXPECT_EQ(read_file_bytes(target.parent_path() / "cfg.py"), read_file_bytes(server().root() / "cfg.py"));
  const auto log = requests(2);
  ASSERT_EQ(log.size(), 2u);
  for (const json& r : log) EXPECT_EQ(r["path"], "/cfg.py");
  // A companion whose checked size differs is refused from every source.
  fs::remove(target.parent_path() / "cfg.py");
  f.companions[0].size = 5;
  EXPECT_EQ(run(f, settings()),
            "配套配置 cfg.py 下载失败：配置源：下载源返回了网页；配置源二：文件大小不一致（1024 / 5）");
  EXPECT_FALSE(fs::exists(target.parent_path() / "cfg.py"));
}

TEST_F(Transfer, ACancelStopsAStalledTransfer) {
  TransferSettings s = settings();
  s.no_data = std::chrono::seconds(60);
  std::atomic<bool> cancel = false;
  TransferHooks hooks;
  hooks.cancelled = [&] { return cancel.load(); };
  hooks.on_progress = [&](std::uint64_t done, std::optional<std::uint64_t>) {
    if (done >= 4096) cancel = true;
  };
  EXPECT_THROW(transfer_model(target, facts(kSmall, transfer_server->small_digest, {url("small.bin", "stall=30&stall_at=8192")}), s, hooks),
               TransferCancelled);
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace quorvel::backend::models
