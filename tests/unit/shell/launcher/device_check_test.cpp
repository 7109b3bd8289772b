/*
 * Checks build_hardware_report, which turns MachineFacts into a level, headline and message from
 * memory, card memory and thread count. It also checks the platform block, the choice of top card,
 * parsing of the GPU tool's comma-separated output and the fallback between tool programs. The
 * rest covers the SHA-256 device key and how launcher_hardware_task uses a prefetched probe once
 * and then measures again. facts() always uses this build's own platform and arch, so only the
 * numbers change between cases.
 */
#include "shell/launcher/device_check.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/file_text.h"
#include "platform/system_info.h"
#include "shell/launcher/text_lines.h"
#include "shell/shell_fixtures.h"

namespace quorvel::shell {
namespace {

constexpr unsigned long long kGiB = 1ull << 30;

MachineFacts facts(double memory_gib, std::vector<double> cards, unsigned threads) {
  MachineFacts f;
  f.platform = platform::build_platform();
  f.arch = platform::build_arch();
  // For example, 15.9 GiB becomes 15.9 × 2^30 = 17,072,495,001 bytes after truncation.
  f.memory_bytes = static_cast<unsigned long long>(memory_gib * static_cast<double>(kGiB));
  f.logical_processors = threads;
  // The padded brand lets every case check that the report trims it to "Test CPU".
  f.cpu_brand = "  Test CPU  ";
  f.host_name = "box";
  for (double mb : cards) f.gpus.push_back({"Card " + std::to_string(static_cast<int>(mb)), mb, "550.1"});
  return f;
}

struct VerdictCase {
  const char* name;
  double memory_gib;
  std::vector<double> cards;
  unsigned threads;
  const char* level;
  const char* headline;
  const char* message;
};

TEST(DeviceCheck, VerdictTable) {
  // The cases show the following: 16 threads, 32 GiB and a 12288 MB card are ready, while 6
  // threads are limited. 15.9 GiB gets the small-image advice, but 14.9 GiB or no reported memory
  // gets the low-memory warning. A 6144 MB card's message wins over low memory. No card gives the
  // driver message, and with several cards the largest one decides.
  const VerdictCase cases[] = {
      {"ready", 32.0, {12288}, 16, "ready", "设备已识别", "可以继续设置，准备开始创作。"},
      {"few threads", 32.0, {12288}, 6, "limited", "可以继续检查", "建议从单张小图开始，先关闭细节放大。"},
      {"15.9 GiB", 15.9, {12288}, 16, "limited", "可以继续检查", "建议从单张小图开始，先关闭细节放大。"},
      {"14.9 GiB", 14.9, {12288}, 16, "limited", "可以继续检查", "内存较小，部分模型可能运行缓慢或无法使用。"},
      {"small card wins", 8.0, {6144}, 16, "limited", "可以继续检查", "部分模型可能需要更多显存，建议先尝试较小图片。"},
      {"8 GiB card 16 GiB memory", 16.0, {8192}, 16, "limited", "可以继续检查", "建议从单张小图开始，先关闭细节放大。"},
      {"no card", 64.0, {}, 16, "limited", "可以继续检查", "暂未确认可用的 NVIDIA 显卡。请检查显卡驱动，再试一次。"},
      {"top card decides", 32.0, {8192, 24576}, 16, "ready", "设备已识别", "可以继续设置，准备开始创作。"},
      {"no memory reported", 0.0, {24576}, 16, "limited", "可以继续检查", "内存较小，部分模型可能运行缓慢或无法使用。"},
  };
  for (const auto& c : cases) {
    const HardwareReport r = build_hardware_report(facts(c.memory_gib, c.cards, c.threads));
    EXPECT_EQ(r.level, c.level) << c.name;
    EXPECT_EQ(r.headline, c.headline) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    // None of these cases blocks, so the user can always continue.
    EXPECT_TRUE(r.canContinue) << c.name;
    EXPECT_EQ(r.cpu, "Test CPU") << c.name;
  }
}

TEST(DeviceCheck, ForeignPlatformIsBlockedAndOwnBuildIsNot) {
  MachineFacts f = facts(64, {24576}, 16);
  EXPECT_TRUE(platform_supported(f.platform, f.arch));
  // Only changing the arch to "ia32" makes the platform unsupported, which blocks the user and
  // mentions 64-bit in the message.
  f.arch = "ia32";
  const HardwareReport r = build_hardware_report(f);
  EXPECT_EQ(r.level, "blocked");
  EXPECT_FALSE(r.canContinue);
  EXPECT_EQ(r.headline, "暂不支持这台设备");
  EXPECT_NE(r.message.find("64 位"), std::string::npos);
}

TEST(DeviceCheck, TopCardIsLargestFirstListedOnTiesAndListKeepsToolOrder) {
  MachineFacts f = facts(32, {}, 16);
  // B and C tie at 24576 MB. The first one listed (B) becomes the top card, while the `gpus` list
  // keeps the order A, B, C.
  f.gpus = {{"A", 8192, "1"}, {"B", 24576, "1"}, {"C", 24576, "1"}};
  const HardwareReport r = build_hardware_report(f);
  ASSERT_TRUE(r.gpu);
  EXPECT_EQ(r.gpu->name, "B");
  EXPECT_EQ(r.gpus[0].name, "A");
  const auto j = to_json(r);
  EXPECT_EQ(j["gpu"]["name"], "B");
  EXPECT_EQ(j["threads"], 16);
  // Without cards, the JSON "gpu" is null. A thread count of 0 is reported as 1.
  EXPECT_TRUE(to_json(build_hardware_report(facts(8, {}, 0)))["gpu"].is_null());
  EXPECT_EQ(build_hardware_report(facts(8, {}, 0)).threads, 1u);
  EXPECT_EQ(build_hardware_report(facts(8, {}, 0)).cpu, "Test CPU");
  MachineFacts unnamed = facts(8, {}, 0);
  unnamed.cpu_brand = "   ";
  // A brand of only spaces falls back to the "not recognised" text.
  EXPECT_EQ(build_hardware_report(unnamed).cpu, "暂未识别");
}

TEST(DeviceCheck, GpuLinesTable) {
  // Only two lines survive. Lines are rejected for: memory that is not a plain finite number
  // ("[N/A]", "inf", or " with comma" when the name has a comma), fewer than three fields, or
  // being empty. CRLF is accepted, each field is trimmed and fields after the third are ignored.
  const auto cards = parse_gpu_query(
      "NVIDIA GeForce RTX 4090, 24564, 550.54\r\n"
      "Broken, [N/A], 550\n"
      "Two fields, 1000\n"
      "\n"
      "Name, with comma, 8192, 1\n"
      "Odd, inf, 1\n"
      "  Spaced  ,  12288 ,  551.0 , extra\n");
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(cards[0].memoryMB, 24564);
  EXPECT_EQ(cards[0].driver, "550.54");
  EXPECT_EQ(cards[1].name, "Spaced");
  EXPECT_EQ(cards[1].driver, "551.0");
}

TEST(DeviceCheck, CandidatesAreTriedUntilOneYieldsACard) {
  std::vector<std::string> tried;
  const auto run = [&](const std::string& program) -> std::optional<std::string> {
    tried.push_back(program);
    if (program == "failing") return std::nullopt;
    if (program == "empty") return std::string("garbage\n");
    return std::string("Card, 8192, 1\n");
  };
  // query_gpus stops at the first program whose output yields a card. A failed run and unparsable
  // output both move on, and "never" is not tried.
  const auto cards = query_gpus({"failing", "empty", "working", "never"}, run);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(tried, (std::vector<std::string>{"failing", "empty", "working"}));
}

TEST(DeviceCheck, GpuToolRunsAStubAndIgnoresFailingOrHungOnes) {
  test::TempDir dir;
  const auto stub = [&](const std::string& name, const std::string& body) {
    const auto p = dir / name;
    test::write_file(p, "#!/bin/sh\n" + body);
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p.string();
  };
  // This script exits 3 unless its first argument is the exact query flag, so getting a card
  // proves the flag was passed.
  const std::string good = stub("good", "[ \"$1\" = --query-gpu=name,memory.total,driver_version ] || exit 3\n"
                                        "echo 'Stub GPU, 12288, 555.5'\n");
  // This script prints a valid line but exits 9, so its output is discarded. The missing path is
  // skipped too.
  const std::string bad = stub("bad", "echo 'Stub GPU, 12288, 555.5'; exit 9\n");
  const auto cards = query_gpus({bad, (dir / "missing").string(), good}, run_gpu_tool);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].memoryMB, 12288);
}

TEST(DeviceCheck, DeviceKeyIsSha256OfTheCompactArray) {
  const std::vector<GpuInfo> cards{{"RTX \"Q\"", 12288, "555.5"}};
  const std::string expected_text =
      R"(["host","CPU 雪",32,[{"driver":"555.5","memoryMB":12288.0,"name":"RTX \"Q\""}],"x64"])";
  EXPECT_EQ(device_key("host", "CPU 雪", 31.5, cards, "x64"), sha256_hex(expected_text));
  // Because of the rounding, 31.5 and 32.4 give the same key, while a new driver version changes
  // it.
  EXPECT_EQ(device_key("host", "CPU 雪", 31.5, cards, "x64"), device_key("host", "CPU 雪", 32.4, cards, "x64"));
  std::vector<GpuInfo> new_driver = cards;
  new_driver[0].driver = "560.0";
  EXPECT_NE(device_key("host", "CPU 雪", 31.5, cards, "x64"), device_key("host", "CPU 雪", 31.5, new_driver, "x64"));
  // The key is 64 hex characters even with no cards.
  EXPECT_EQ(device_key("h", "c", 1, {}, "x64").size(), 64u);
}

TEST(DeviceCheck, FirstRequestTakesThePrefetchLaterOnesMeasureAgain) {
  test::TempDir dir;
  auto state = testing::state_in(dir.path());
  std::atomic<int> probes{0};
  const HardwareProbe probe = [&] {
    HardwareReport r = build_hardware_report(facts(32, {12288}, 16));
    r.cpu = "probe " + std::to_string(++probes);
    return r;
  };
  // The prefetch already calls the probe once, so the first task call returns "probe 1". The
  // second call probes again and gets "probe 2", and state->hardware_report keeps the latest
  // report.
  state->hardware_probe.set(start_hardware_prefetch(*state, probe));
  EXPECT_EQ(launcher_hardware_task(*state, probe).cpu, "probe 1");
  EXPECT_EQ(launcher_hardware_task(*state, probe).cpu, "probe 2");
  ASSERT_TRUE(state->hardware_report.get());
  EXPECT_EQ(state->hardware_report.get()->cpu, "probe 2");
}

TEST(DeviceCheck, AFailedPrefetchIsReplacedByAFreshProbe) {
  test::TempDir dir;
  auto state = testing::state_in(dir.path());
  // The prefetched probe throws, so the task must run the probe it is given. With 4 threads that
  // probe reports "limited".
  state->hardware_probe.set(start_hardware_prefetch(*state, []() -> HardwareReport { throw std::runtime_error("x"); }));
  const HardwareReport r = launcher_hardware_task(*state, [] { return build_hardware_report(facts(32, {}, 4)); });
  EXPECT_EQ(r.level, "limited");
}

TEST(DeviceCheck, ThisMachineIsReportedAsItsOwnBuild) {
  const HardwareReport r = probe_hardware();
  EXPECT_EQ(r.platform, platform::build_platform());
  EXPECT_NE(r.level, "blocked");
  EXPECT_GT(r.memoryGB, 0.1);
  // The key must be stable across two probes of the same machine.
  EXPECT_EQ(r.deviceKey, probe_hardware().deviceKey);
}

}  // namespace
}  // namespace quorvel::shell
