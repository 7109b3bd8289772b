// The zlib stream of image rows checked in parts on several threads says "sound" exactly for
// the streams that zlib, inflating in order, finds whole with every row and filter in place.
#include "common/inflate_rows.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace quorvel {
namespace {

constexpr std::uint64_t kRows = 1200;
constexpr std::uint64_t kRowBytes = 4000;

// Rows with a filter byte each: runs of noise (literals), runs copied from the row above and
// from a little earlier (matches near and far, so parts refer back into the part before).
std::string filtered_rows(std::uint64_t rows, std::uint64_t row_bytes) {
  std::mt19937 random(11);
  std::string out;
  out.reserve(rows * (row_bytes + 1));
  for (std::uint64_t r = 0; r < rows; ++r) {
    out += static_cast<char>(r % 5);
    for (std::uint64_t i = 0; i < row_bytes;) {
      const std::uint64_t run = std::min<std::uint64_t>(row_bytes - i, 20 + random() % 300);
      const unsigned kind = random() % 4;
      for (std::uint64_t k = 0; k < run; ++k, ++i) {
        const std::size_t here = out.size();
        if (kind == 0 && r > 0) {
          out += out[here - row_bytes - 1];
        } else if (kind == 1 && here > 40) {
          out += out[here - 37];
        } else {
          out += static_cast<char>(random());
        }
      }
    }
  }
  return out;
}

std::string deflate(const std::string& raw, int level) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), level);
  out.resize(size);
  return out;
}

// The stream in pieces of `piece` bytes, as a PNG splits it over its chunks.
std::vector<ByteSpan> pieces(const std::string& stream, std::size_t piece) {
  std::vector<ByteSpan> out;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    out.push_back({reinterpret_cast<const unsigned char*>(stream.data()) + at, std::min(piece, stream.size() - at)});
  }
  return out;
}

// zlib in order: the whole stream inflates, to exactly the rows, each filter at most 4.
bool zlib_says_sound(const std::string& stream, std::uint64_t rows, std::uint64_t row_bytes) {
  std::string out(rows * (row_bytes + 1) + 1, '\0');
  uLongf size = static_cast<uLongf>(out.size());
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(stream.data()),
                 static_cast<uLong>(stream.size())) != Z_OK) {
    return false;
  }
  if (size != rows * (row_bytes + 1)) return false;
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (static_cast<unsigned char>(out[r * (row_bytes + 1)]) > 4) return false;
  }
  return true;
}

TEST(InflateRows, WholeStreamsAreSound) {
  const std::string raw = filtered_rows(kRows, kRowBytes);
  for (int level : {1, 6, 9}) {
    const std::string stream = deflate(raw, level);
    for (std::size_t piece : {std::size_t{8192}, std::size_t{65536}, std::size_t{1000003}}) {
      for (int threads : {2, 5, 8}) {
        EXPECT_TRUE(inflate_rows_sound(pieces(stream, piece), kRows, kRowBytes, threads))
            << "level " << level << ", pieces of " << piece << ", " << threads << " threads";
      }
    }
  }
}

TEST(InflateRows, FaultsAreNotSound) {
  const std::string raw = filtered_rows(kRows, kRowBytes);
  const std::string stream = deflate(raw, 6);
  std::string bad_filter = raw;
  bad_filter[700 * (kRowBytes + 1)] = 5;
  std::string bad_checksum = stream;
  bad_checksum[bad_checksum.size() - 1] ^= 1;
  const struct {
    const char* what;
    std::string stream;
    std::uint64_t rows;
  } cases[] = {
      {"an unknown filter in the middle", deflate(bad_filter, 6), kRows},
      {"a row more than promised", stream, kRows - 1},
      {"a row fewer than promised", stream, kRows + 1},
      {"the checksum damaged", bad_checksum, kRows},
      {"cut short", stream.substr(0, stream.size() - 5000), kRows},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(inflate_rows_sound(pieces(c.stream, 8192), c.rows, kRowBytes, 6)) << c.what;
  }
}

// Damage anywhere: never "sound" where zlib in order refuses.
TEST(InflateRows, NeverSoundWhereZlibRefuses) {
  const std::string stream = deflate(filtered_rows(kRows, kRowBytes), 6);
  std::mt19937 random(5);
  int refused = 0;
  for (int round = 0; round < 40; ++round) {
    std::string damaged = stream;
    const std::size_t at = 2 + random() % (damaged.size() - 2);
    damaged[at] = static_cast<char>(damaged[at] ^ (1 + random() % 255));
    const bool expected = zlib_says_sound(damaged, kRows, kRowBytes);
    const bool ours = inflate_rows_sound(pieces(damaged, 8192), kRows, kRowBytes, 6);
    if (ours) {
      EXPECT_TRUE(expected) << "damage at " << at;
    }
    refused += !ours;
  }
  EXPECT_GT(refused, 30);
}

// What this way cannot settle is left to the caller: a small stream, one thread.
TEST(InflateRows, SmallStreamsAreLeftToTheCaller) {
  const std::string raw = filtered_rows(40, 200);
  const std::string stream = deflate(raw, 6);
  EXPECT_TRUE(zlib_says_sound(stream, 40, 200));
  EXPECT_FALSE(inflate_rows_sound(pieces(stream, 8192), 40, 200, 8));
  const std::string large = deflate(filtered_rows(kRows, kRowBytes), 6);
  EXPECT_FALSE(inflate_rows_sound(pieces(large, 8192), kRows, kRowBytes, 1));
}

}  // namespace
}  // namespace quorvel
