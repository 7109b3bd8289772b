// Small readers shared by the tool requests: optional fields with defaults, trimmed texts, the
// detail-upscale fields, and template inputs by their named patch point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/errors.h"
#include "backend/pipelines/request_values.h"
#include "backend/workflows/template_nodes.h"
#include "backend/safe_message.h"

namespace quorvel::backend::pipelines::edit_fields {

[[noreturn]] inline void refuse(std::string_view message) { throw ValidationError(std::string(message)); }

// The field's value, or nothing when the body lacks it (a null that was sent stays a null).
inline const nlohmann::json* find(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// The field's value, or null when the body lacks it.
inline const nlohmann::json& field_or_null(const nlohmann::json& body, const char* key) {
  static const nlohmann::json kNull;
  const nlohmann::json* v = find(body, key);
  return v ? *v : kNull;
}

// A text field: absent or null is empty, anything but a string refused; trimmed.
inline std::string text(const nlohmann::json& body, const char* key, std::string_view message) {
  const nlohmann::json* v = find(body, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) refuse(message);
  return trim_text(v->get_ref<const std::string&>());
}

// A strict number (numeric text accepted, bools refused); `fallback` when absent.
inline double number(const nlohmann::json& body, const char* key, double fallback, std::string_view message) {
  const nlohmann::json* v = find(body, key);
  return v ? parse_number(*v, message) : fallback;
}

// A strict integral number; `fallback` when absent.
inline std::int64_t integer(const nlohmann::json& body, const char* key, std::int64_t fallback,
                            std::string_view message) {
  const nlohmann::json* v = find(body, key);
  return v ? parse_integer(*v, message) : fallback;
}

// A bool; `fallback` when absent.
inline bool flag(const nlohmann::json& body, const char* key, bool fallback, std::string_view message) {
  const nlohmann::json* v = find(body, key);
  if (!v) return fallback;
  if (!v->is_boolean()) refuse(message);
  return v->get<bool>();
}

inline constexpr std::string_view kBadUpscale = "细节放大选项无效";
inline constexpr std::string_view kBadUpscaleScale = "细节放大倍数只能选择 2 倍或 4 倍";
// The most pixels a detail upscale may produce (width × height × scale², the exact value allowed).
inline constexpr std::int64_t kMaxUpscaledPixels = 80'000'000;

// `upscale_scale` as the image routes take it: the JSON integer 2 or 4 (bools, fractions and
// texts refused); `fallback` when absent.
inline int upscale_scale(const nlohmann::json& body, int fallback) {
  const nlohmann::json* v = find(body, "upscale_scale");
  if (!v) return fallback;
  if (!v->is_number_integer() || (v->get<long long>() != 2 && v->get<long long>() != 4)) refuse(kBadUpscaleScale);
  return static_cast<int>(v->get<long long>());
}

// True when a width × height image upscaled `scale` times exceeds kMaxUpscaledPixels.
inline bool upscale_too_large(int width, int height, int scale) {
  return std::int64_t{width} * height * scale * scale > kMaxUpscaledPixels;
}

inline nlohmann::json link(std::string_view node, int slot = 0) {
  return nlohmann::json::array({std::string(node), slot});
}

// The input a patch point names; throws when the template lacks the node.
inline nlohmann::json& input(nlohmann::json& graph, const nodes::NodeInput& at) {
  return graph.at(std::string(at.node)).at("inputs")[std::string(at.input)];
}

}  // namespace quorvel::backend::pipelines::edit_fields
