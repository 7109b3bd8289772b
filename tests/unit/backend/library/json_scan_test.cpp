// The strict JSON check must agree with the parser it stands in for.
#include "backend/library/json_scan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace quorvel::backend::assets {
namespace {

bool parser_accepts(std::string_view text) { return nlohmann::json::accept(text); }

TEST(JsonTextValid, AgreesWithTheParserOnEdgeCases) {
  const std::vector<std::string> cases = {
      "{}", "[]", " {} ", "{\"a\":1}", "{\"a\" : [1, -2.5e+3, 0, -0, 1E9, true, false, null]}", "\"x\"", "0", "-", "01",
      "-01", "1.", ".5", "1e", "1e+", "+1", "1.5e-7", "tru", "truex", "nul", "[1,]", "{\"a\":1,}", "{,}", "{\"a\"}",
      "{1:2}", "[1 2]", "{} {}", "", " ", "\"\\u00e9\"", "\"\\u00G9\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\"",
      "\"\\ud83dx\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"\\x\"", "\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"a\tb\"",
      std::string("\"a\0b\"", 5), "\"\x7f\"", "\"\xc3\xa9\"", "\"\xc0\xaf\"", "\"\xc1\xbf\"", "\"\xe0\x80\xaf\"",
      "\"\xe0\xa0\x80\"", "\"\xed\x9f\xbf\"", "\"\xed\xa0\x80\"", "\"\xef\xbf\xbf\"", "\"\xf0\x8f\xbf\xbf\"",
      "\"\xf0\x90\x80\x80\"", "\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\xc3\"",
      "\"\xe4\xb8\"", "\"\x80\"", "\"unterminated", "\xef\xbb\xbf{}", "\xef\xbb{}", "[[[[]]]]", "{\"a\":{\"b\":{}}}",
      "/* c */ {}", "{} // c", "[1]\n", "\r\n\t[1]", "NaN", "Infinity", "[-]", "[1e5.0]", "[0x10]",
      "1e308", "1e309", "-1e309", "1.8e308", "1.7e308", "1e-400", "0.0000001e-330", "0.0001e312", "100e306",
      "1E+400", "0e999999999999999999999", "1e999999999999999999999", "1e-999999999999999999999",
      "12345678901234567890123", std::string(310, '9'), std::string(300, '9') + ".5"};
  for (const auto& text : cases) EXPECT_EQ(json_text_valid(text), parser_accepts(text)) << text;
}

// Small edits of real values, thousands of them, must be judged as the parser judges them.
TEST(JsonTextValid, AgreesWithTheParserOnEditedValues) {
  const std::vector<std::string> seeds = {
      R"({"class_type": "KSampler", "inputs": {"cfg": 1.5, "seed": 803842416242639, "steps": 8, "model": ["11", 0]}})",
      R"({"text": "\u4e00\u53ea\ud83d\ude00 \"q\" \\ /", "n": [-0.5e-3, true, false, null, {}], "é": "ü"})",
      "{\"a\": \"\xe4\xb8\x80\xf0\x9f\x98\x80\", \"b\": [1, 2, [3, {\"c\": \"\"}]]}"};
  const std::string alphabet = std::string("{}[]\":,.-+0123456789eEtrufalsn\\u/bfDdCc \t\n\xc3\xa9\xed\xa0\x80\xf4\x90\x01", 55);
  std::mt19937 random(20261213);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 40000; ++round) {
    std::string text = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c; break;
      }
    }
    const bool expected = parser_accepts(text);
    (expected ? accepted : refused)++;
    ASSERT_EQ(json_text_valid(text), expected) << text;
  }
  // Both answers were exercised.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace quorvel::backend::assets
