// Text helpers of the launcher: line splitting and decimal numbers (UTF-8 repair: common/text.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {

// The lines of a text split at "\n", a "\r" before it dropped; a final line without "\n" counts.
std::vector<std::string> split_lines(std::string_view text);

// A whole text read as a decimal floating-point number (no white space), or nothing.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace quorvel::shell
