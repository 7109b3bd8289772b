#include "backend/engine/engine_log.h"

#include <iconv.h>

#include <ctime>
#include <fstream>
#include <vector>

#include "backend/engine/engine_client.h"
#include "backend/engine/process_record.h"
#include "common/text.h"

namespace quorvel::backend::engine {
namespace fs = std::filesystem;

namespace {

// How much log the page gets: characters of the live log, bytes of the file, entries.
constexpr size_t kLogTextLimit = 65536;
constexpr size_t kLiveLogEntries = 300;
constexpr size_t kLiveLogBodyLimit = 1024 * 1024;
// Longest progress bar (in characters) considered for repair.
constexpr size_t kMaxBarLength = 200;

// UTF-8 text re-encoded as GBK, or nothing when a character has no GBK form.
std::optional<std::string> to_gbk(std::string_view text) {
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(text);
  std::string out(in.size() * 2 + 8, '\0');
  char* src = in.data();
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  const size_t rc = ::iconv(cd, &src, &src_left, &dst, &dst_left);
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || src_left != 0) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

bool is_bar_text(std::string_view s) {
  static const std::vector<std::string_view> blocks = {"█", "▉", "▊", "▋", "▌", "▍", "▎", "▏"};
  bool has_block = false;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    bool matched = false;
    for (const auto b : blocks) {
      if (s.substr(i, b.size()) == b) {
        i += b.size();
        matched = has_block = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return has_block;
}

std::string remove_ansi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3F) ++j;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2F) ++j;
      if (j < s.size() && s[j] >= 0x40 && s[j] <= 0x7E) {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string repair_bars(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  for (size_t pos = s.find("%|"); pos != std::string::npos; pos = s.find("%|", pos + 1)) {
    if (pos < copied || pos == 0 || !std::isdigit(static_cast<unsigned char>(s[pos - 1]))) continue;
    const size_t start = pos + 2;
    size_t i = start;
    size_t chars = 0;
    while (i < s.size() && s[i] != '|' && s[i] != '\n' && s[i] != '\r' && chars <= kMaxBarLength) {
      const size_t n = utf8_sequence_length(s, i);
      i += n ? n : 1;
      ++chars;
    }
    if (i >= s.size() || s[i] != '|' || chars == 0 || chars > kMaxBarLength) continue;
    const std::string_view bar(s.data() + start, i - start);
    const auto raw = to_gbk(bar);
    out.append(s, copied, start - copied);
    if (raw && is_valid_utf8(*raw) && is_bar_text(*raw)) {
      out += *raw;
    } else {
      out.append(bar);
    }
    copied = i;
    pos = i;
  }
  out.append(s, copied, std::string::npos);
  return out;
}

}  // namespace

std::string clean_log(std::string_view text) {
  std::string s = repair_bars(remove_ansi(text));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      // A Windows line end becomes one line feed; a lone carriage return (progress redraw) too.
      if (i + 1 < s.size() && s[i + 1] == '\n') continue;
      out += '\n';
    } else if (c == 0x7F || (c < 0x20 && c != '\t' && c != '\n')) {
      continue;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

nlohmann::ordered_json recent_logs(const fs::path& config_dir) {
  try {
    const auto reply = engine_client()->raw_logs(std::chrono::milliseconds(2000), kLiveLogBodyLimit);
    if (reply.is_object() && reply.contains("entries") && reply["entries"].is_array()) {
      const auto& entries = reply["entries"];
      const size_t first = entries.size() > kLiveLogEntries ? entries.size() - kLiveLogEntries : 0;
      std::string text;
      for (size_t i = first; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (e.is_object() && e.contains("m") && e["m"].is_string()) text += e["m"].get<std::string>();
      }
      return {{"source", "live"}, {"text", clean_log(utf8_suffix(text, kLogTextLimit))}};
    }
  } catch (const std::exception&) {
  }
  const fs::path log = config_dir / kEngineLogFile;
  std::ifstream in(log, std::ios::binary);
  if (in) {
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    const std::streamoff from = size > static_cast<std::streamoff>(kLogTextLimit) ? size - kLogTextLimit : 0;
    in.seekg(from);
    std::string bytes(static_cast<size_t>(size - from), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in || in.eof()) {
      bytes.resize(static_cast<size_t>(in.gcount()));
      return {{"source", "previous"}, {"text", clean_log(utf8_with_replacement(bytes))}};
    }
  }
  return {{"source", "unavailable"}, {"text", ""}};
}

fs::path begin_engine_log(const fs::path& config_dir) {
  const fs::path log = config_dir / kEngineLogFile;
  std::error_code ec;
  const auto size = fs::file_size(log, ec);
  if (!ec && size >= kEngineLogRotateSize) fs::rename(log, fs::path(log) += ".1", ec);

  std::ofstream out(log, std::ios::app | std::ios::binary);
  out << "\n--- Start " << format_local_time("%Y-%m-%d %H:%M:%S") << " ---\n";
  out.close();
  if (!out) throw fs::filesystem_error("cannot write the engine log", log, std::make_error_code(std::errc::io_error));
  return log;
}

}  // namespace quorvel::backend::engine
