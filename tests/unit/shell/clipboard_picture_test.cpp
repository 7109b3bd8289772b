// Pictures that came over the clipboard cut short are told from whole ones by their bytes.
#include "shell/clipboard_picture.h"

#include <gtest/gtest.h>

#include "backend/imaging/image_fixtures.h"

namespace quorvel::shell {
namespace {

using backend::testing::encode;
using backend::testing::noise;

TEST(ClipboardPicture, EveryCutOfAPngOrJpegIsRefusedAndTheWholeTaken) {
  const vips::VImage photo = noise(320, 240);
  for (const char* suffix : {".png", ".png[interlace]", ".jpg", ".jpg[interlace]"}) {
    const std::string whole = encode(photo, suffix);
    EXPECT_TRUE(picture_bytes_whole(whole)) << suffix;
    // Cuts all along the file, and every one of its last bytes (the end marker and IEND). A cut
    // inside the signature leaves no PNG or JPEG at all, which no decoder takes.
    std::vector<std::size_t> cuts;
    for (std::size_t cut = 8; cut < whole.size(); cut += whole.size() / 150 + 1) cuts.push_back(cut);
    for (std::size_t back = 1; back <= 16; ++back) cuts.push_back(whole.size() - back);
    for (const std::size_t cut : cuts)
      EXPECT_FALSE(picture_bytes_whole(std::string_view(whole).substr(0, cut))) << suffix << " cut at " << cut;
  }
}

TEST(ClipboardPicture, APngWithADamagedChunkIsRefused) {
  std::string png = encode(noise(64, 48), ".png");
  png[png.size() / 2] ^= 0x40;  // inside the image data: its checksum no longer matches
  EXPECT_FALSE(picture_bytes_whole(png));
}

TEST(ClipboardPicture, OtherFormatsAreLeftToTheirDecoder) {
  for (const std::string& bytes : {std::string("BM\x36\x00\x00\x00", 6), std::string("GIF89a"), std::string()})
    EXPECT_TRUE(picture_bytes_whole(bytes));
}

}  // namespace
}  // namespace quorvel::shell
