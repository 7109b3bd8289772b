// Request helpers shared by every creation route: their limits, seeds, rounding, the reference
// header and workflow templates (text and data URL helpers come from the request values every
// route shares).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/http/request_values.h"

namespace quorvel::backend::pipelines {

// Seeds are drawn below, and accepted up to and including, 2^50.
inline constexpr std::uint64_t kSeedLimit = 1'125'899'906'842'624ULL;
// Prompts and instructions are at most this many characters (code points).
inline constexpr std::size_t kMaxTextChars = 1000;
// Decoded size caps of an image and of a mask.
inline constexpr std::size_t kImageByteLimit = 18 * 1024 * 1024;
inline constexpr std::size_t kMaskByteLimit = 12 * 1024 * 1024;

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
