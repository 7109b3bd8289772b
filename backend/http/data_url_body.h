// Reading a JSON object body that carries images as data URLs: the string values of chosen
// top-level fields are decoded (strict base64) as the body arrives, so neither the raw body nor
// the text of those values is ever held whole. The rest of the body is parsed as JSON as usual.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/http/message.h"

namespace quorvel::backend {

// A top-level field whose string value is a data URL, and the most decoded bytes kept of it
// (at least the byte cap the route checks; a larger value is only measured).
struct DataUrlField {
  std::string_view key;
  std::size_t keep_limit = 0;
};

// The most bytes of a data URL's text before its comma that are kept: a media type and its
// parameters fit many times over.
inline constexpr std::size_t kDataUrlPrefixBytes = 1024;

// A data URL taken out of a body as it was read.
struct StreamedDataUrl {
  bool has_comma = false;        // false: no comma, so no payload
  std::size_t decoded_size = 0;  // the payload's decoded size as its length and padding give it
  bool valid = false;            // the payload is strict base64
  bool kept = false;             // `bytes` holds the whole decoded payload
  std::string bytes;
  std::string prefix;            // the text before the first comma (all of it without one), at
                                 // most its first kDataUrlPrefixBytes
  bool prefix_cut = false;       // that text was longer: only its start is in `prefix`
};

// The value of each byte as a standard base64 digit; 64 for every byte outside the alphabet.
inline constexpr std::array<unsigned char, 256> kBase64Digits = [] {
  std::array<unsigned char, 256> t{};
  t.fill(64);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<unsigned char>(i);
    t['a' + i] = static_cast<unsigned char>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<unsigned char>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}();

// The exact decoded size of strict base64 of `length` characters ending in `pad` '='
// characters (0-2), without decoding; the same arithmetic for any other length.
std::size_t base64_decoded_length(std::size_t length, std::size_t pad);

// Parses a JSON object body given piece by piece. The string value of a top-level `fields`
// member is decoded as it arrives and stands in the parsed object as a streamed data URL;
// everything else, and what the body accepts or refuses, is as for parse_json_object.
class DataUrlBodyParser {
 public:
  // `expected_size`: the body's length, to size the decoded buffers once.
  DataUrlBodyParser(std::span<const DataUrlField> fields, std::size_t expected_size);
  void feed(std::string_view piece);
  // The parsed object; throws ValidationError with parse_json_object's messages.
  nlohmann::json finish();

 private:
  enum class Mode { Outside, Copy, Key, Extract };
  void outside(char c);
  void begin_value(int field);
  std::size_t extract(const unsigned char* p, std::size_t n);
  void content(unsigned char c);
  void payload(unsigned char c);
  void escape_byte(unsigned char c);
  void code_point(std::uint32_t cp);
  void end_extract();
  void fail();

  std::span<const DataUrlField> fields_;
  std::size_t expected_size_;
  std::string skeleton_;  // the body with every streamed value written as ""
  std::vector<std::pair<std::size_t, StreamedDataUrl>> streamed_;  // field index, value
  Mode mode_ = Mode::Outside;
  bool failed_ = false;  // a streamed value broke the JSON string rules: the rest is not read
  int depth_ = 0;
  bool top_object_ = false;
  bool expect_key_ = false;
  bool copy_escape_ = false;  // Copy and Key: the previous byte was a backslash
  std::string key_;           // Key: the raw key text (bounded)
  int pending_field_ = -1;    // the field whose value comes next, after its colon
  // Extract: the JSON string rules.
  int escape_ = 0;            // 0 none, 1 after '\', 2-5 hex digits of \u, 6 '\' of a low surrogate, 7 its 'u'
  std::uint32_t hex_ = 0;
  int group_hex_ = 0;  // hex digits read of the current \u
  std::uint32_t high_surrogate_ = 0;
  int utf8_need_ = 0;
  unsigned char utf8_lo_ = 0x80, utf8_hi_ = 0xBF;
  // Extract: the data URL.
  StreamedDataUrl current_;
  std::size_t current_limit_ = 0;
  std::size_t payload_length_ = 0;
  std::size_t trailing_pad_ = 0;
  std::uint32_t group_ = 0;
  int group_count_ = 0;
  int group_pad_ = 0;
  bool ended_ = false;  // a group with padding was complete: nothing may follow
};

// Reads the body as read_json_body does (type, length and limit checked before reading), through
// DataUrlBodyParser.
nlohmann::json read_json_body_with_data_urls(Request& request, std::size_t limit,
                                             std::span<const DataUrlField> fields);

// A streamed data URL as a body value (an array no JSON text can produce).
nlohmann::json streamed_value(StreamedDataUrl url);
// True when the value holds a streamed data URL.
bool is_streamed(const nlohmann::json& value);
// The streamed data URL of a value, its bytes moved out (the value keeps its other facts).
std::optional<StreamedDataUrl> take_streamed(nlohmann::json& value);
// The same, its bytes copied.
std::optional<StreamedDataUrl> copy_streamed(const nlohmann::json& value);
// The same without its bytes.
std::optional<StreamedDataUrl> peek_streamed(const nlohmann::json& value);

}  // namespace quorvel::backend
