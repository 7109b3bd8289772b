// Which error texts may reach the user, and strict number parsing of request values.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/file_text.h"
#include "common/text.h"

namespace quorvel::backend {

inline constexpr std::string_view kDefaultSafeFallback = "请求参数无效";

// True when `text` holds a CJK ideograph and no technical marker (trace, errno, path...).
bool is_safe_user_message(std::string_view text);

// The trimmed text when it is a safe user message, else `fallback`.
std::string safe_chinese_error(std::string_view text, std::string_view fallback = kDefaultSafeFallback);
std::string safe_chinese_error(const std::exception& error, std::string_view fallback = kDefaultSafeFallback);

inline constexpr std::string_view kDiskFullMessage = "磁盘空间不足，请清理后重试";

// A full disk: no space left (ENOSPC) or the user's quota used up (EDQUOT).
bool is_disk_full(const std::error_code& ec);

// What a background task shows for the failure that ended it: "磁盘空间不足，请清理后重试" for a
// full disk; the refusal's own text for a ValidationError or BusyError that is a safe message;
// else `fallback`, as any other error's text is technical (English, paths). The error's own
// text is written to the log after `log_tag`.
std::string task_failure_message(const std::exception& error, std::string_view fallback, std::string_view log_tag);

// A finite number from a JSON number or a decimal text; anything else throws ValidationError(message).
double parse_number(const nlohmann::json& value, std::string_view message);

// As parse_number, but the value must be integral (the text "4.0" gives 4).
std::int64_t parse_integer(const nlohmann::json& value, std::string_view message);


}  // namespace quorvel::backend
