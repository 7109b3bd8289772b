/*
 * Reads a JSON file as an object and writes text or JSON through an atomic write after creating
 * the parent folder. Reads are tolerant, where every failure is nothing, or strict, where each
 * failure raises a ValidationError carrying the caller's message.
 */
#include "backend/engine/json_files.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "backend/http/message.h"
#include "platform/files.h"

namespace quorvel::backend::engine {

std::optional<nlohmann::ordered_json> read_json_object(const std::filesystem::path& path,
                                                       const StrictReadMessages* strict) {
  std::error_code ec;
  // A missing file, or one whose existence cannot be checked, is nothing in both modes; only the
  // later failures depend on the mode.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  if (in) text << in.rdbuf();
  if (!in) {
    if (!strict) return std::nullopt;
    // A permission or busy error picks the busy message; any other read error picks the unreadable
    // one.
    throw ValidationError(errno == EACCES || errno == EBUSY ? strict->busy : strict->unreadable);
  }
  // Parsing without exceptions marks bad text as discarded instead of throwing.
  auto value = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) {
    if (!strict) return std::nullopt;
    throw ValidationError(strict->damaged);
  }
  if (!value.is_object()) {
    if (!strict) return std::nullopt;
    throw ValidationError(strict->not_object);
  }
  return value;
}

void write_text_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  if (const auto ec = platform::atomic_write(path, text)) {
    throw std::filesystem::filesystem_error("atomic write", path, ec);
  }
}

void write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
  // Invalid UTF-8 in strings is replaced during the dump instead of raising.
  write_text_file(path, value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace quorvel::backend::engine
