// Engine execution errors turned into Chinese messages for the page.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::backend {

// The user message for an engine error text; an unrecognised technical text is logged
// (first 500 characters) and answered with a generic message.
std::string translate_comfy_error(std::string_view text);

}  // namespace quorvel::backend
