// Request helpers shared by every creation route: text trimming and lengths, strict base64 data
// URLs with their byte caps, seeds, rounding, the reference header and workflow templates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::backend::pipelines {

// Seeds are drawn below, and accepted up to and including, 2^50.
inline constexpr std::uint64_t kSeedLimit = 1'125'899'906'842'624ULL;
// Prompts and instructions are at most this many characters (code points).
inline constexpr std::size_t kMaxTextChars = 1000;
// Decoded size caps of an image and of a mask.
inline constexpr std::size_t kImageByteLimit = 18 * 1024 * 1024;
inline constexpr std::size_t kMaskByteLimit = 12 * 1024 * 1024;

// The text without leading and trailing white space (ASCII and the Unicode spaces).
std::string trim_text(std::string_view text);
// Length in characters (code points) of UTF-8 text.
std::size_t text_chars(std::string_view text);

// Strict base64 (standard alphabet, padding only at the end, length a multiple of 4);
// nothing for any other character or shape.
std::optional<std::string> decode_base64_strict(std::string_view text);
// The exact decoded size of a base64 text of this length and padding, without decoding.
std::size_t base64_decoded_size(std::string_view text);

// The messages of one route's image field.
struct DataUrlMessages {
  std::string missing;    // no comma (or not a string)
  std::string invalid;    // bad base64
  std::string too_large;  // above the byte limit
};
// The bytes of a data URL: everything after the first comma, checked against `limit` before
// it is decoded. Throws ValidationError with the route's message. A value decoded while the
// body was read (a route's data URL field) gets the same checks and answers.
std::string decode_data_url(const nlohmann::json& value, std::size_t limit, const DataUrlMessages& messages);
// The same for the member `key` of `body` (null when absent); a value decoded while the body
// was read gives its bytes up instead of copying them.
std::string take_data_url(nlohmann::json& body, const char* key, std::size_t limit, const DataUrlMessages& messages);

// A fresh seed below 2^50 from the system's random source.
std::uint64_t random_seed();

// Rounds half to even (the page's roundEven), so size estimates agree on ties.
double round_even(double value);
// Rounds to `digits` decimals, half to even.
double round_even_to(double value, int digits);

// The prompt with every reference-numbering header taken out, trimmed.
std::string strip_reference_protocol(std::string_view prompt);

// A fresh copy of `<site>/workflows/<stem>.json`; throws std::filesystem::filesystem_error when
// the file cannot be read.
nlohmann::json load_workflow(const std::filesystem::path& site, std::string_view stem);

}  // namespace quorvel::backend::pipelines
