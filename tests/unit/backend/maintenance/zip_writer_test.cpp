// ZIP archives written in memory, read back with libzip.
#include "backend/maintenance/zip_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "maintenance_fixture.h"

namespace quorvel::backend::maintenance {
namespace {

using testing::read_zip;

TEST(ZipWriter, EntriesInOrderDeflatedAndDated) {
  const time_t when = 1'765'000'000;  // an even second: the archive keeps two-second times
  const auto entries = read_zip(zip_entries({{"b.json", std::string(5000, 'b')}, {"a.txt", "长文本"}}, when));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "b.json");
  EXPECT_EQ(entries[1].name, "a.txt");
  EXPECT_EQ(entries[1].data, "长文本");
  for (const auto& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    EXPECT_EQ(e.mtime, when) << e.name;
    // Extracted as a regular file readable by all, writable by its owner only.
    EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX) << e.name;
    EXPECT_EQ(e.attributes >> 16, 0100644u) << e.name;
  }
}

TEST(ZipWriter, ContentsReadBackExactly) {
  std::string noise(300'000, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::string log;
  for (int i = 0; log.size() < 1'100'000; ++i) log += "2026-12-12T12:00:00.000Z request " + std::to_string(i) + " answered 200\n";
  const std::vector<BundleEntry> written = {
      {"empty.txt", ""}, {"one.txt", "x"}, {"noise.bin", noise}, {"log.txt", log}, {"名字.json", "{\"键\": \"值\"}"}};
  const auto entries = read_zip(zip_entries(written, 1'765'000'000));
  ASSERT_EQ(entries.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(entries[i].name, written[i].name);
    EXPECT_EQ(entries[i].data, written[i].data) << written[i].name;
    EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << written[i].name;
    EXPECT_EQ(entries[i].crc, crc32_z(0, reinterpret_cast<const Bytef*>(written[i].data.data()), written[i].data.size()))
        << written[i].name;
  }
}

}  // namespace
}  // namespace quorvel::backend::maintenance
