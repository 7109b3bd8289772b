// ZIP archives written in memory, read back with libzip.
#include "backend/maintenance/zip_writer.h"

#include <gtest/gtest.h>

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
  }
}

}  // namespace
}  // namespace quorvel::backend::maintenance
