#include "common/update_record.h"

#include "common/file_text.h"
#include "common/text.h"
#include "common/json_read.h"

namespace quorvel {

std::optional<VersionTriple> parse_program_version(std::string_view text) {
  VersionTriple out{};
  std::size_t part = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = text.find('.', at);
    const std::string_view piece = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (part >= 3 || piece.empty() || piece.size() > 9) return std::nullopt;
    if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out[part++] = value;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return out;
}

std::optional<VersionTriple> read_version_loosely(std::string_view text) {
  std::string t = trim_text(text);
  const std::size_t start = t.find_first_not_of("vV");
  if (start == std::string::npos) return std::nullopt;
  t = t.substr(start);
  VersionTriple out{};
  std::size_t part = 0, pos = 0;
  for (;;) {
    const std::size_t dot = t.find('.', pos);
    const std::string piece = t.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    const auto number = piece.size() > 18 ? std::nullopt : parse_digits(piece);
    if (part >= 3 || !number) return std::nullopt;
    out[part++] = *number;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return out;
}

bool is_program_head(std::string_view head) { return head.substr(0, 4) == std::string_view("\x7f" "ELF", 4); }

nlohmann::ordered_json PendingUpdate::to_json() const {
  return {{"format", format},   {"version", version}, {"previous", previous},       {"exe_path", exe_path},
          {"sha256", sha256},   {"size", size},       {"prepared_at", prepared_at}};
}

std::string pending_record_text(const PendingUpdate& record) {
  return record.to_json().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

PendingRead read_pending_update(const std::filesystem::path& update_dir) {
  PendingRead out;
  std::string text;
  if (const auto error = read_small_file(update_dir / kPendingRecord, kSettingsFileCap, text)) {
    // A record larger than any real one is damaged, as invalid text is; else it is missing.
    if (*error == SmallFileError::TooLarge) out.status = PendingRead::Status::damaged;
    return out;
  }
  out.doc = read_json(text);
  if (out.doc.is_discarded()) {
    out.status = PendingRead::Status::damaged;
    out.doc = nullptr;
    return out;
  }
  out.status = PendingRead::Status::ok;
  if (!out.doc.is_object()) return out;
  auto text_of = [&](const char* key) {
    const auto it = out.doc.find(key);
    return it != out.doc.end() && it->is_string() ? trim_text(it->get<std::string>()) : std::string();
  };
  const auto version = out.doc.find("version");
  out.has_version_text = version != out.doc.end() && version->is_string();
  out.fields.version = text_of("version");
  out.fields.previous = text_of("previous");
  out.fields.sha256 = lower_ascii(text_of("sha256"));
  out.fields.exe_path = text_of("exe_path");
  out.fields.prepared_at = text_of("prepared_at");
  if (const auto it = out.doc.find("size"); it != out.doc.end() && it->is_number_unsigned())
    out.fields.size = it->get<std::uint64_t>();
  if (const auto it = out.doc.find("format"); it != out.doc.end() && it->is_number_integer())
    out.fields.format = it->get<int>();
  return out;
}

}  // namespace quorvel
