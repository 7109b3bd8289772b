// Text helpers of the launcher: UTF-8 repair, line splitting, decimal numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

// The lines of a text split at "\n", a "\r" before it dropped; a final line without "\n" counts.
std::vector<std::string> split_lines(std::string_view text);

// A whole text read as a decimal floating-point number (no white space), or nothing.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace quorvel::shell
