// The prompt assistant's routes: provider settings, models and connection test, agents, and
// the optimisation jobs.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::backend {
struct ServiceContext;
}

namespace quorvel::backend::prompt {

void register_prompt_routes(ServiceContext& service);

// An image of an optimisation request made ready for the provider: decoded, sRGB, turned
// upright, RGB, shrunk to fit 1024 × 1024 (never enlarged), JPEG quality 88. Throws
// ValidationError("参考图片已损坏或格式不支持") when it cannot be decoded.
std::string provider_jpeg(const std::string& bytes, std::string_view extension);

}  // namespace quorvel::backend::prompt
