/*
 * Serves files from a site folder. map_path turns a URL path into a canonical path that must lie
 * inside the root, and serve_static picks one of three ways to answer. The index page is re-read
 * and has every local script, sheet or image reference given a fresh "?v=" tag. Paths ending in
 * .css or .js get a weak ETag and 304 revalidation. Anything else is served plainly, with folder
 * redirects and If-Modified-Since. File bodies are never loaded whole: attach_file hands the open
 * file to a streaming callback that the writer drives in 256 KiB pieces, and HEAD requests get the
 * headers with Content-Length but no body.
 */
#include "backend/http/static_files.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/file_text.h"
#include "backend/http/reply.h"
#include "backend/safe_message.h"
#include "common/text.h"
#include "platform/file.h"

namespace quorvel::backend {
namespace fs = std::filesystem;

namespace {

// Size of the buffer each stream allocates and of each read_at it makes, so at most this much of a
// file is held in memory per connection.
constexpr std::size_t kStreamPiece = 256 * 1024;

using platform::FileFacts;

// An open file and its facts, read from the same descriptor so they match.
struct OpenFile {
  platform::File file;
  FileFacts facts;
};

std::optional<FileFacts> stat_path(const fs::path& p) { return platform::file_facts(p); }

// Gives null when the open fails or the descriptor is not a regular file (a folder, a device). The
// result is shared so the stream callback in attach_file can keep the file open after this call
// returns.
std::shared_ptr<OpenFile> open_regular(const fs::path& p) {
  auto open = std::make_shared<OpenFile>();
  std::error_code ec;
  open->file = platform::File::open(p, platform::File::Access::Read, ec);
  if (ec) return nullptr;
  const auto facts = open->file.facts();
  if (!facts || !facts->is_regular) return nullptr;
  open->facts = *facts;
  return open;
}

// 20 bytes hold the 16 hex digits of any 64-bit value plus the terminator; 255 gives "ff", with no
// leading zeros or prefix.
std::string hex(unsigned long long v) {
  char buf[20];
  const int n = std::snprintf(buf, sizeof buf, "%llx", v);
  return std::string(buf, static_cast<size_t>(n));
}

// Always in UTC, in the fixed English form; 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string http_date(long long seconds) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Accepts only the same fixed form, after trimming surrounding ASCII whitespace. Any other date
// form or trailing text gives nothing, and the caller then ignores the condition. timegm reads the
// fields as UTC.
std::optional<long long> parse_http_date(std::string_view text) {
  std::tm tm{};
  const std::string s(trim_ascii(text));
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<long long>(timegm(&tm));
}

// Compares path components, not characters, so with root "/srv/site" the path "/srv/site/a.js" is
// inside but "/srv/sitex/a" is not. The root itself counts as inside. Both paths are expected to
// be canonical.
bool is_inside(const fs::path& child, const fs::path& root) {
  auto c = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (c == child.end() || *c != *r) return false;
  }
  return true;
}

// The file a URL path names inside `root` (resolved), or nothing when it is refused or missing.
struct Mapped {
  fs::path path;
  bool trailing_slash = false;
};
// Percent-decoding comes before splitting, so "%2F" acts as a separator and "%2e%2e" is refused
// like "..". A ".." is refused outright rather than resolved. "/a//./b/" becomes root/a/b with
// trailing_slash set. canonical fails on missing files and follows links, so a link leading out of
// the root is refused by the is_inside check.
std::optional<Mapped> map_path(std::string_view url_path, const fs::path& root) {
  const std::string decoded = percent_decode(url_path);
  Mapped m;
  m.trailing_slash = !decoded.empty() && decoded.back() == '/';
  fs::path p = root;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    if (slash == std::string::npos) slash = decoded.size();
    const std::string_view seg = std::string_view(decoded).substr(start, slash - start);
    start = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    p /= std::string(seg);
  }
  std::error_code ec;
  const fs::path resolved = fs::canonical(p, ec);
  if (ec || !is_inside(resolved, root)) return std::nullopt;
  m.path = resolved;
  return m;
}

Response not_found() { return error_page(404, "File not found"); }

// Content-Length comes from the size read when the file was opened. The stream reads at increasing
// offsets and stops on an error, a zero-length read (end of file) or a sink that returns false.
// Its copy of the shared pointer keeps the descriptor open for as long as the Response holds the
// stream.
void attach_file(Response& r, const std::shared_ptr<OpenFile>& file, bool head) {
  r.set_header("Content-Length", std::to_string(file->facts.size));
  if (head) {
    r.head_only = true;
    return;
  }
  r.stream = [file](const Response::Sink& write) {
    std::vector<char> buf(kStreamPiece);
    std::uint64_t offset = 0;
    for (;;) {
      std::error_code ec;
      const std::size_t n = file->file.read_at(buf.data(), buf.size(), offset, ec);
      if (ec || n == 0) return;
      if (!write(std::string_view(buf.data(), n))) return;
      offset += n;
    }
  };
}

// Scripts and sheets: weak tag from inode, size and modification time; 304 when unchanged.
Response serve_revalidated(const Request& request, const fs::path& file_path, bool head) {
  const auto file = open_regular(file_path);
  if (!file) return not_found();
  const FileFacts& f = file->facts;
  // Inode, size and modification time in hex: inode 26, size 1024 and mtime_ns 5 give
  // W/"1a-400-5", so a change to any of the three yields a new tag.
  const std::string tag = "W/\"" + hex(f.inode) + "-" + hex(f.size) + "-" + hex(static_cast<unsigned long long>(f.mtime_ns)) + "\"";
  const bool unchanged = request.names_tag(tag);
  Response r;
  r.status = unchanged ? 304 : 200;
  r.set_header("Cache-Control", "private, no-cache");
  r.set_header("ETag", tag);
  r.set_header("Last-Modified", http_date(f.mtime_ns / 1'000'000'000LL));
  // The 304 keeps the cache headers and tag set above but has no Content-Type or body.
  if (unchanged) return r;
  r.set_header("Content-Type", guess_content_type(file_path));
  attach_file(r, file, head);
  return r;
}

// Any other file: folders serve their index.html (no listings), If-Modified-Since is honoured
// unless `conditional` is false.
Response serve_plain(const Request& request, const Mapped& mapped, const fs::path& root, bool head,
                     bool conditional = true) {
  fs::path target = mapped.path;
  const auto facts = stat_path(target);
  if (!facts) return not_found();
  if (facts->is_dir) {
    // Redirects "/docs?x=1" to "/docs/?x=1", keeping the query.
    if (!mapped.trailing_slash) {
      Response r;
      r.status = 301;
      // One leading slash only: "//name/" would send the browser to the host "name".
      const std::string_view path = request.path;
      // find_first_not_of gives npos for a path of only slashes; min clamps it to the size, so the
      // remainder is empty.
      const std::string location = "/" + std::string(path.substr(std::min(path.find_first_not_of('/'), path.size())));
      r.set_header("Location", location + "/" + (request.query.empty() ? "" : "?" + request.query));
      r.set_header("Content-Length", "0");
      return r;
    }
    std::error_code ec;
    // Resolved again because index.html may itself be a link leading out of the root.
    target = fs::canonical(target / "index.html", ec);
    if (ec || !is_inside(target, root)) return not_found();
  } else if (mapped.trailing_slash) {
    return not_found();
  }
  const auto file = open_regular(target);
  if (!file) return not_found();
  const long long mtime_s = file->facts.mtime_ns / 1'000'000'000LL;
  Response r;
  // Any If-None-Match turns off the date check. Only whole seconds are compared: an mtime of 100.9
  // s counts as 100, so a Since of 100 gives a 304.
  if (const auto ims = conditional ? request.header("If-Modified-Since") : std::nullopt;
      ims && !request.header("If-None-Match")) {
    if (const auto since = parse_http_date(*ims); since && mtime_s <= *since) {
      r.status = 304;
      r.set_header("Last-Modified", http_date(mtime_s));
      return r;
    }
  }
  r.set_header("Content-Type", guess_content_type(target));
  r.set_header("Last-Modified", http_date(mtime_s));
  attach_file(r, file, head);
  return r;
}

// One local reference in the index: src="name.ext" or href='name.ext', with an optional old
// "?v=..." tag. Offsets into the page: the whole match [begin, end) ends with the closing
// quote; the name is [name_begin, name_end).
struct VersionedReference {
  std::size_t begin, name_begin, name_end, end;
};

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '/' || c == '-';
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// The rule: an attribute src= or href=, a quote, a name of letters, digits and "_./-" that
// ends in ".js", ".css", ".png", ".ico", ".webp", ".svg" or ".json" with at least one
// character before that dot, then "?v=" and anything up to the next quote, or a quote at
// once (either quote closes either). A plain scan: the names have no length limit and the
// scan never backtracks more than the one name.
std::optional<VersionedReference> find_versioned_reference(std::string_view html, std::size_t from) {
  static constexpr std::string_view kExtensions[] = {".js", ".css", ".png", ".ico", ".webp", ".svg", ".json"};
  // Once a search for a closing quote has failed, every later "?v=" at or past that point is
  // skipped without searching again, so a page with many unclosed tags is not rescanned to its end
  // each time.
  std::size_t no_quote_from = std::string_view::npos;  // no quote lies at or after this offset
  while (from < html.size()) {
    const std::size_t eq = html.find('=', from);
    if (eq == std::string_view::npos) return std::nullopt;
    from = eq + 1;
    std::size_t begin;
    // Only the characters just before '=' are checked, so no space is allowed and "data-src="
    // matches as well.
    if (eq >= 3 && html.substr(eq - 3, 3) == "src") {
      begin = eq - 3;
    } else if (eq >= 4 && html.substr(eq - 4, 4) == "href") {
      begin = eq - 4;
    } else {
      continue;
    }
    // The quote must come right after '='.
    if (eq + 1 >= html.size() || !is_quote(html[eq + 1])) continue;
    const std::size_t name_begin = eq + 2;
    std::size_t name_end = name_begin;
    while (name_end < html.size() && is_name_char(html[name_end])) ++name_end;
    const std::string_view name = html.substr(name_begin, name_end - name_begin);
    const bool known = std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](std::string_view ext) {
      // The name must be longer than its extension: ".js" alone is refused, "a.js" is accepted.
      return name.size() > ext.size() && name.ends_with(ext);
    });
    // A name that runs to the end of the page has no closing quote and is not a match.
    if (!known || name_end >= html.size()) continue;
    if (is_quote(html[name_end])) return VersionedReference{begin, name_begin, name_end, name_end + 1};
    if (html.substr(name_end, 3) != "?v=") continue;
    if (no_quote_from != std::string_view::npos && name_end + 3 >= no_quote_from) continue;
    const std::size_t quote = html.find_first_of("\"'", name_end + 3);
    if (quote == std::string_view::npos) {
      no_quote_from = name_end + 3;
      continue;
    }
    return VersionedReference{begin, name_begin, name_end, quote + 1};
  }
  return std::nullopt;
}

}  // namespace

// The extension is lowered first, so "A.PNG" gives image/png. Only the last extension counts:
// "x.tar.gz" looks up ".gz" and falls back to octet-stream, as does a name with no extension.
std::string guess_content_type(const fs::path& name) {
  static const std::unordered_map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},  {".md", "text/markdown; charset=utf-8"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},                {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},   {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".wav", "audio/wav"},                  {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},                  {".mp4", "video/mp4"},
      {".webm", "video/webm"},                {".wasm", "application/wasm"},
      {".zip", "application/zip"},
  };
  const std::string ext = lower_ascii(name.extension().string());
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Text between matches is copied verbatim. A reference that resolves outside the root, is missing,
// is not a regular file or cannot be read is copied unchanged, including any old tag. Every other
// reference is rewritten with a fresh tag in place of any old one.
std::string render_versioned_index(std::string_view html, const fs::path& root) {
  std::string out;
  out.reserve(html.size() + 256);
  std::size_t last = 0;
  std::size_t at = 0;
  while (const auto found = find_versioned_reference(html, at)) {
    const VersionedReference& m = *found;
    const std::string_view ref = html.substr(m.name_begin, m.name_end - m.name_begin);
    out.append(html.substr(last, m.begin - last));
    last = m.end;
    at = m.end;
    std::string_view relative = ref;
    while (relative.starts_with('/')) relative.remove_prefix(1);
    std::error_code ec;
    const fs::path resolved = fs::canonical(root / std::string(relative), ec);
    const auto facts = ec || !is_inside(resolved, root) ? std::nullopt : stat_path(resolved);
    if (!facts || !facts->is_regular || !platform::is_readable(resolved)) {
      out.append(html.substr(m.begin, m.end - m.begin));
      continue;
    }
    // Milliseconds of mtime XOR size shifted by 12: mtime_ns 5,000,000 (5 ms) and size 2 (8192
    // after the shift) give 8197, written "?v=2005".
    const unsigned long long tag =
        static_cast<unsigned long long>(facts->mtime_ns / 1'000'000) ^ (facts->size << 12);
    out.append(html.substr(m.begin, m.name_end - m.begin));
    out += "?v=" + hex(tag);
    // The reference's own closing quote, which may differ from its opening one.
    out += html[m.end - 1];
  }
  out.append(html.substr(last));
  return out;
}

Response serve_static(const Request& request, const fs::path& root, bool head) {
  const bool index = request.path == "/" || request.path == "/index.html";
  Response r;
  bool served = false;
  if (index) {
    // The index is never answered 304, so that it always names the current file versions.
    // Like every static file it must lie inside the site folder once links are resolved.
    const auto mapped = map_path("/index.html", root);
    // When the index cannot be mapped or read, the request falls through to plain mapping of the
    // same path below.
    if (const auto html = mapped ? read_file_bytes(mapped->path) : std::nullopt) {
      r.status = 200;
      r.body = render_versioned_index(*html, root);
      r.set_header("Content-Type", "text/html; charset=utf-8");
      r.set_header("Content-Length", std::to_string(r.body.size()));
      // A HEAD request keeps the rendered length in Content-Length while dropping the body.
      r.head_only = head;
      if (head) r.body.clear();
      served = true;
    }
  }
  if (!served) {
    const auto mapped = map_path(request.path, root);
    if (!mapped) {
      r = not_found();
    } else {
      const std::string_view path = request.path;
      // The index's conditional headers are ignored, also when it falls back to plain serving.
      r = path.ends_with(".css") || path.ends_with(".js") ? serve_revalidated(request, mapped->path, head)
                                                          : serve_plain(request, *mapped, root, head, !index);
    }
  }
  // Set on every reply to an index path, including fallbacks and 404s.
  if (index) {
    r.set_header("Cache-Control", "no-store, no-cache, must-revalidate");
    r.set_header("Pragma", "no-cache");
  }
  // Catches HEAD replies still carrying a body string, such as redirects and error pages, so the
  // length announced matches what a GET would send. A 304 is left without Content-Length.
  if (head && !r.head_only && r.status != 304) {
    r.set_header("Content-Length", std::to_string(r.body.size()));
    r.head_only = true;
    r.body.clear();
  }
  return r;
}

}  // namespace quorvel::backend
