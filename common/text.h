// Text helpers shared by shell and backend: UTF-8 walking, whole-number parsing, percent
// decoding, base64 encoding and local-time stamps. Byte texts in, byte texts out; only the
// stamps read the system (its time zone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// --- UTF-8. One decoder: overlong forms, surrogates, values above U+10FFFF, stray
// continuation bytes and sequences cut short are invalid, one byte at a time.

// Byte length (1..4) of the valid UTF-8 sequence starting at `at`, or 0 when it is invalid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// The code point of the valid sequence at `at`, or nothing.
std::optional<char32_t> utf8_code_point(std::string_view text, std::size_t at);

// True when the whole text is valid UTF-8.
bool is_valid_utf8(std::string_view text);

// Number of characters: each valid sequence counts one, each invalid byte counts one.
std::size_t utf8_length(std::string_view text);

// The first `count` characters (counted as utf8_length does); never splits a valid sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// Where to cut `text` to keep at most `limit` bytes: `limit` moved back to the start of the
// character it falls in (continuation bytes only), or the whole size when it fits.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

// The last `count` characters (counted as utf8_length does); never splits a valid sequence.
std::string_view utf8_suffix(std::string_view text, std::size_t count);

// The text with every invalid byte replaced by U+FFFD.
std::string utf8_with_replacement(std::string_view bytes);

// --- Numbers.

// An unsigned decimal number of ASCII digits only (no sign, no blanks); nothing when empty,
// when another character appears, or when it does not fit in 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view text);

// A whole decimal integer with an optional sign, ASCII blanks around it allowed; nothing
// for anything else or a value outside 64 bits.
std::optional<long long> parse_whole_number(std::string_view text);

// --- URLs.

// Percent-decodes a URL path component: "%XX" (either case) becomes that byte; a "%" not
// followed by two hex digits and "+" stay as they are.
std::string percent_decode(std::string_view text);

// Decodes a form-encoded query component: "+" is a blank, then percent decoding (so "%2B"
// stays a plus).
std::string form_decode(std::string_view text);

// --- Base64.

// `bytes` as standard base64 text (with padding, no line breaks).
std::string to_base64(std::string_view bytes);

// --- Assignments in Python and TOML files.

// How quoted_assignment reads its text.
enum class AssignmentScope {
  Anywhere,   // `name` anywhere; white space and the value may run over line ends
  LineStart,  // `name` at the start of a line; nothing runs over a line end
};

// The value of the first `name = "value"` in `text` that `accept` takes: `name`, white space,
// "=", white space, a quote (' or "), text without quotes, a quote (either kind). White space
// is ASCII (blank, tab, line ends, vertical tab, form feed). Each character is looked at a
// bounded number of times, however long the text.
std::optional<std::string_view> quoted_assignment(std::string_view text, std::string_view name, AssignmentScope scope,
                                                  bool (*accept)(std::string_view) = nullptr);

// --- Local time.

// `when` in the machine's local time, written by strftime's `format` (at most 63 bytes).
std::string format_local_time(const char* format, std::time_t when = std::time(nullptr));

}  // namespace quorvel
