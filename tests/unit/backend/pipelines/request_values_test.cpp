// Request helpers: strict base64 and byte caps, seeds, half-to-even rounding, the reference
// header and trimming.
#include "backend/pipelines/request_values.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "backend/errors.h"
#include "backend/http/data_url_body.h"

namespace quorvel::backend::pipelines {
namespace {

using nlohmann::json;

const DataUrlMessages kMessages{"请选择原图", "图片数据无效", "图片不能超过 18 MB"};

std::string error_of(const json& value, std::size_t limit) {
  try {
    decode_data_url(value, limit, kMessages);
  } catch (const ValidationError& e) {
    return e.what();
  }
  return "";
}

TEST(RequestValues, StrictBase64) {
  EXPECT_EQ(decode_base64_strict("aGVsbG8="), "hello");
  EXPECT_EQ(decode_base64_strict("aGVsbA=="), "hell");
  EXPECT_EQ(decode_base64_strict(""), "");
  for (const char* bad : {"aGVsbG8", "aGV sbG8=", "aGVs\nbG8=", "aGVsbG8*", "aG=sbG8=", "a===", "aGVsbG8=aGVs"}) {
    EXPECT_FALSE(decode_base64_strict(bad)) << bad;
  }
}

// Every length and every byte value round-trips against OpenSSL's encoder; a bad character
// anywhere is refused.
TEST(RequestValues, StrictBase64RoundTrips) {
  std::mt19937 random(3);
  for (std::size_t size : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 255u, 256u, 257u, 100000u}) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                                         reinterpret_cast<const unsigned char*>(bytes.data()),
                                                         static_cast<int>(size))));
    EXPECT_EQ(decode_base64_strict(text), bytes) << size;
    std::string bad = text;
    bad[random() % (text.size() - 2)] = '-';
    EXPECT_FALSE(decode_base64_strict(bad)) << size;
  }
}

TEST(RequestValues, DataUrlMessagesAndCapsBeforeDecoding) {
  EXPECT_EQ(error_of("data:image/png;base64", 100), "请选择原图");
  EXPECT_EQ(error_of(42, 100), "请选择原图");
  EXPECT_EQ(error_of("data:image/png;base64,aGVs!G8=", 100), "图片数据无效");
  // Exactly at the limit passes; one byte more is refused, even when the payload would not
  // decode (the size is known from the length).
  EXPECT_EQ(decode_data_url("data:x;base64,aGVsbG8=", 5, kMessages), "hello");
  EXPECT_EQ(error_of("data:x;base64,aGVsbG8=", 4), "图片不能超过 18 MB");
  EXPECT_EQ(error_of(std::string("x,") + std::string(28, '!'), 20), "图片不能超过 18 MB");
  EXPECT_EQ(base64_decoded_size(std::string(kImageByteLimit / 3 * 4, 'A')), kImageByteLimit);
}

// A field decoded while its body was read answers as the same text decoded afterwards.
TEST(RequestValues, DataUrlsDecodedWhileReadingAnswerTheSame) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"data:image/png;base64", 100},         {"data:image/png;base64,aGVs!G8=", 100},
      {"data:x;base64,aGVsbG8=", 5},          {"data:x;base64,aGVsbG8=", 4},
      {"x," + std::string(28, '!'), 20},      {"data:x;base64,aGVsbG8", 100},
      {"data:x;base64,", 100},                {"a,b,aGVsbG8=", 100},
      {"data:x;base64," + std::string(24, 'A'), 18}, {"data:x;base64," + std::string(24, 'A'), 17},
  };
  auto outcome = [](auto&& decode) {
    try {
      return "bytes " + decode();
    } catch (const ValidationError& e) {
      return std::string(e.what());
    }
  };
  for (const auto& [text, limit] : cases) {
    const std::string expected = outcome([&] { return decode_data_url(text, limit, kMessages); });
    // The body reader keeps at most the cap the route checks.
    const DataUrlField fields[] = {{"image", limit}};
    DataUrlBodyParser parser(fields, 0);
    parser.feed(json{{"image", text}}.dump());
    json body = parser.finish();
    ASSERT_TRUE(is_streamed(body["image"])) << text;
    EXPECT_EQ(outcome([&] { return decode_data_url(body["image"], limit, kMessages); }), expected) << text;
    EXPECT_EQ(outcome([&] { return take_data_url(body, "image", limit, kMessages); }), expected) << text;
  }
  json plain = {{"image", "data:,aGk="}};
  EXPECT_EQ(take_data_url(plain, "image", 10, kMessages), "hi");
  EXPECT_EQ(outcome([&] { return take_data_url(plain, "mask", 10, kMessages); }), "请选择原图");
}

TEST(RequestValues, RoundsHalvesToEven) {
  EXPECT_EQ(round_even(0.5), 0);
  EXPECT_EQ(round_even(1.5), 2);
  EXPECT_EQ(round_even(2.5), 2);
  EXPECT_EQ(round_even(-2.5), -2);
  EXPECT_EQ(round_even(2.5000001), 3);
  EXPECT_DOUBLE_EQ(round_even_to(0.12345, 4), 0.1234);  // 1234.5 → 1234 (binary nearest is below)
  EXPECT_DOUBLE_EQ(round_even_to(0.25, 1), 0.2);
  EXPECT_DOUBLE_EQ(round_even_to(0.75, 1), 0.8);
}

TEST(RequestValues, RandomSeedsStayBelowTheLimit) {
  for (int i = 0; i < 200; ++i) EXPECT_LT(random_seed(), kSeedLimit);
  EXPECT_NE(random_seed(), random_seed());
}

TEST(RequestValues, ReferenceHeaderIsRemoved) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"参考图片编号：图1是人物，图2是衣服。请按这些编号理解提示词中的图片引用。 一只猫", "一只猫"},
      {"  \t参考图片编号：图1。\n请按这些编号理解提示词中的图片引用。\n画一只猫", "画一只猫"},
      {"前文 参考图片编号：a。请按这些编号理解提示词中的图片引用。后文", "前文后文"},
      // a line break before the full stop: not a header
      {"参考图片编号：图1\n。请按这些编号理解提示词中的图片引用。x",
       "参考图片编号：图1\n。请按这些编号理解提示词中的图片引用。x"},
      {"参考图片编号：图1。别的句子。", "参考图片编号：图1。别的句子。"},
      {"参考图片编号：图1。请按这些编号理解提示词中的图片引用。", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_reference_protocol(c.in), c.out) << c.in;
}

TEST(RequestValues, TrimsUnicodeSpaces) {
  EXPECT_EQ(trim_text("\xE3\x80\x80 猫 \t\n"), "猫");
  EXPECT_EQ(trim_text("\xC2\xA0"), "");
  EXPECT_EQ(text_chars("一只猫"), 3u);
}

}  // namespace
}  // namespace quorvel::backend::pipelines
