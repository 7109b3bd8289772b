#include "backend/http/data_url_body.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "backend/errors.h"
#include "backend/http/guards.h"
#include "common/json_read.h"
#include "common/text.h"

namespace quorvel::backend {
namespace {

// Raw key text longer than this cannot name a field (escapes take at most six bytes a character).
constexpr std::size_t kKeyBytes = 256;

// The marker's subtype bits of a streamed value.
constexpr std::uint64_t kHasComma = 1, kValid = 2, kKept = 4, kPrefixCut = 8;

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::size_t base64_decoded_length(std::size_t length, std::size_t pad) {
  return length / 4 * 3 - (length % 4 == 0 ? pad : 0) + (length % 4 * 3) / 4;
}

DataUrlBodyParser::DataUrlBodyParser(std::span<const DataUrlField> fields, std::size_t expected_size)
    : fields_(fields), expected_size_(expected_size) {}

void DataUrlBodyParser::feed(std::string_view piece) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  std::size_t i = 0;
  while (i < n && !failed_) {
    switch (mode_) {
      case Mode::Outside:
        outside(static_cast<char>(p[i++]));
        break;
      case Mode::Copy:
      case Mode::Key: {
        // Copied as sent; only the string's end is looked for.
        const std::size_t start = i;
        bool closed = false;
        while (i < n) {
          const unsigned char c = p[i++];
          if (copy_escape_) {
            copy_escape_ = false;
          } else if (c == '\\') {
            copy_escape_ = true;
          } else if (c == '"') {
            closed = true;
            break;
          }
        }
        if (mode_ == Mode::Key) {
          const std::size_t end = closed ? i - 1 : i;
          const std::size_t room = kKeyBytes + 1 - std::min(key_.size(), kKeyBytes + 1);
          key_.append(reinterpret_cast<const char*>(p + start), std::min(end - start, room));
        }
        skeleton_.append(reinterpret_cast<const char*>(p + start), i - start);
        if (closed) mode_ = Mode::Outside;
        break;
      }
      case Mode::Extract:
        i += extract(p + i, n - i);
        break;
    }
  }
}

void DataUrlBodyParser::outside(char c) {
  if (c == '"') {
    if (depth_ == 1 && top_object_ && expect_key_) {
      mode_ = Mode::Key;
      key_.clear();
    } else if (depth_ == 1 && top_object_ && pending_field_ >= 0) {
      begin_value(pending_field_);
      return;  // the skeleton gets "" when the value ends
    } else {
      mode_ = Mode::Copy;
    }
    skeleton_ += c;
    return;
  }
  skeleton_ += c;
  if (json_space(c)) return;
  if (depth_ == 1 && c == ':' && expect_key_) {
    expect_key_ = false;
    pending_field_ = -1;
    // Key text with escapes is read as JSON reads it.
    std::string key = key_;
    if (key.find('\\') != std::string::npos) {
      try {
        key = read_json_or_throw("\"" + key_ + "\"").get<std::string>();
      } catch (const nlohmann::json::exception&) {
        key.clear();
      }
    }
    if (key_.size() <= kKeyBytes) {
      for (std::size_t f = 0; f < fields_.size(); ++f) {
        if (fields_[f].key == key) pending_field_ = static_cast<int>(f);
      }
    }
    // A repeated member replaces the earlier one, as in the parsed object.
    if (pending_field_ >= 0) {
      std::erase_if(streamed_, [&](const auto& s) { return s.first == static_cast<std::size_t>(pending_field_); });
    }
    return;
  }
  if (depth_ == 1) pending_field_ = -1;  // the value is not a string
  if (c == '{' || c == '[') {
    if (depth_ == 0) {
      top_object_ = c == '{';
      expect_key_ = true;
    }
    ++depth_;
  } else if (c == '}' || c == ']') {
    --depth_;
  } else if (c == ',' && depth_ == 1) {
    expect_key_ = true;
  }
}

void DataUrlBodyParser::begin_value(int field) {
  mode_ = Mode::Extract;
  current_ = StreamedDataUrl{};
  current_limit_ = fields_[static_cast<std::size_t>(field)].keep_limit;
  escape_ = 0;
  high_surrogate_ = 0;
  utf8_need_ = 0;
  payload_length_ = 0;
  trailing_pad_ = 0;
  group_ = 0;
  group_count_ = 0;
  group_pad_ = 0;
  ended_ = false;
}

std::size_t DataUrlBodyParser::extract(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (escape_ == 0 && utf8_need_ == 0 && current_.valid && !ended_ && group_pad_ == 0) {
      // The payload's usual bytes, decoded in place of their text.
      const std::size_t start = i;
      std::string& out = current_.bytes;
      unsigned char v;
      while (i < n && (v = kBase64Digits[p[i]]) < 64) {
        group_ = group_ << 6 | v;
        ++i;
        if (++group_count_ < 4) continue;
        group_count_ = 0;
        if (!current_.kept) continue;
        if (out.size() + 3 > current_limit_) {
          // Past the kept limit: from here the value is only measured.
          current_.kept = false;
          std::string().swap(out);
          continue;
        }
        const char three[3] = {static_cast<char>(group_ >> 16), static_cast<char>(group_ >> 8 & 0xFF),
                               static_cast<char>(group_ & 0xFF)};
        out.append(three, 3);
      }
      if (i != start) {
        payload_length_ += i - start;
        trailing_pad_ = 0;
      }
      if (i == n) break;
    }
    const unsigned char c = p[i++];
    if (escape_ != 0) {
      escape_byte(c);
    } else if (utf8_need_ > 0) {
      if (c < utf8_lo_ || c > utf8_hi_) return fail(), n;
      --utf8_need_;
      utf8_lo_ = 0x80;
      utf8_hi_ = 0xBF;
      content(c);
    } else if (c == '"') {
      end_extract();
      return i;
    } else if (c == '\\') {
      escape_ = 1;
    } else if (c < 0x20) {
      return fail(), n;
    } else if (c >= 0x80) {
      // Well-formed UTF-8 only, as the JSON parser requires.
      if (c >= 0xC2 && c <= 0xDF) {
        utf8_need_ = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        utf8_need_ = 2;
        if (c == 0xE0) utf8_lo_ = 0xA0;
        if (c == 0xED) utf8_hi_ = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        utf8_need_ = 3;
        if (c == 0xF0) utf8_lo_ = 0x90;
        if (c == 0xF4) utf8_hi_ = 0x8F;
      } else {
        return fail(), n;
      }
      content(c);
    } else {
      content(c);
    }
    if (failed_) return n;
  }
  return i;
}

void DataUrlBodyParser::escape_byte(unsigned char c) {
  switch (escape_) {
    case 1:
      escape_ = 0;
      switch (c) {
        case '"': case '\\': case '/': return content(c);
        case 'b': return content('\b');
        case 'f': return content('\f');
        case 'n': return content('\n');
        case 'r': return content('\r');
        case 't': return content('\t');
        case 'u':
          escape_ = 2;
          hex_ = 0;
          group_hex_ = 0;
          return;
        default: return fail();
      }
    case 2: {
      const int d = hex_digit(c);
      if (d < 0) return fail();
      hex_ = hex_ << 4 | static_cast<std::uint32_t>(d);
      if (++group_hex_ < 4) return;
      escape_ = 0;
      if (high_surrogate_ != 0) {
        if (hex_ < 0xDC00 || hex_ > 0xDFFF) return fail();
        const std::uint32_t cp = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (hex_ - 0xDC00);
        high_surrogate_ = 0;
        return code_point(cp);
      }
      if (hex_ >= 0xD800 && hex_ <= 0xDBFF) {
        high_surrogate_ = hex_;
        escape_ = 3;
        return;
      }
      if (hex_ >= 0xDC00 && hex_ <= 0xDFFF) return fail();
      return code_point(hex_);
    }
    case 3:
      if (c != '\\') return fail();
      escape_ = 4;
      return;
    case 4:
      if (c != 'u') return fail();
      escape_ = 2;
      hex_ = 0;
      group_hex_ = 0;
      return;
    default:
      return fail();
  }
}

void DataUrlBodyParser::code_point(std::uint32_t cp) {
  if (cp < 0x80) {
    content(static_cast<unsigned char>(cp));
  } else if (cp < 0x800) {
    content(static_cast<unsigned char>(0xC0 | cp >> 6));
    content(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    content(static_cast<unsigned char>(0xE0 | cp >> 12));
    content(static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F)));
    content(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  } else {
    content(static_cast<unsigned char>(0xF0 | cp >> 18));
    content(static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F)));
    content(static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F)));
    content(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
  }
}

void DataUrlBodyParser::content(unsigned char c) {
  if (!current_.has_comma) {
    if (c != ',') {
      if (current_.prefix.size() < kDataUrlPrefixBytes) {
        current_.prefix += static_cast<char>(c);
      } else {
        current_.prefix_cut = true;
      }
      return;
    }
    current_.has_comma = true;
    current_.valid = true;
    current_.kept = true;
    current_.bytes.reserve(std::min(current_limit_, expected_size_ / 4 * 3 + 3));
    return;
  }
  payload(c);
}

// One payload character that the fast path in extract() did not take: strict base64 allows '='
// only as the last one or two characters of the last group.
void DataUrlBodyParser::payload(unsigned char c) {
  ++payload_length_;
  trailing_pad_ = c == '=' ? std::min<std::size_t>(trailing_pad_ + 1, 2) : 0;
  if (!current_.valid) return;
  const auto invalid = [&] {
    current_.valid = false;
    current_.kept = false;
    std::string().swap(current_.bytes);
  };
  if (ended_) return invalid();
  std::uint32_t v = 0;
  if (c == '=') {
    if (group_count_ < 2) return invalid();
    ++group_pad_;
  } else {
    v = kBase64Digits[c];
    if (v >= 64 || group_pad_ > 0) return invalid();
  }
  group_ = group_ << 6 | v;
  if (++group_count_ < 4) return;
  const int produced = 3 - group_pad_;
  if (current_.kept) {
    if (current_.bytes.size() + static_cast<std::size_t>(produced) > current_limit_) {
      current_.kept = false;
      std::string().swap(current_.bytes);
    } else {
      const char three[3] = {static_cast<char>(group_ >> 16), static_cast<char>(group_ >> 8 & 0xFF),
                             static_cast<char>(group_ & 0xFF)};
      current_.bytes.append(three, static_cast<std::size_t>(produced));
    }
  }
  if (group_pad_ > 0) ended_ = true;
  group_ = 0;
  group_count_ = 0;
}

void DataUrlBodyParser::end_extract() {
  if (current_.has_comma) {
    if (group_count_ != 0) {
      current_.valid = false;
      current_.kept = false;
      std::string().swap(current_.bytes);
    }
    current_.decoded_size = base64_decoded_length(payload_length_, trailing_pad_);
    if (!current_.valid) current_.kept = false;
  }
  streamed_.emplace_back(static_cast<std::size_t>(pending_field_), std::move(current_));
  current_ = StreamedDataUrl{};
  skeleton_ += "\"\"";
  pending_field_ = -1;
  mode_ = Mode::Outside;
}

void DataUrlBodyParser::fail() {
  // A raw control character makes the JSON parser refuse the body right here, as it would have
  // refused the value.
  failed_ = true;
  skeleton_ += "\"\x01\"";
  current_ = StreamedDataUrl{};
}

nlohmann::json DataUrlBodyParser::finish() {
  nlohmann::json body = parse_json_object(skeleton_);
  std::string().swap(skeleton_);
  for (auto& [field, url] : streamed_) {
    const auto it = body.find(fields_[field].key);
    if (it != body.end() && it->is_string()) *it = streamed_value(std::move(url));
  }
  streamed_.clear();
  return body;
}

nlohmann::json read_json_body_with_data_urls(Request& request, std::size_t limit,
                                             std::span<const DataUrlField> fields) {
  const auto length = parse_whole_number(request.header("Content-Length").value_or("0"));
  if (!length) throw ValidationError(std::string(kBadContent));
  if (content_type(request) != "application/json" || *length <= 0 || static_cast<unsigned long long>(*length) > limit) {
    throw ValidationError(std::string(kBadContent));
  }
  DataUrlBodyParser parser(fields, static_cast<std::size_t>(*length));
  if (!request.body_read && request.read_body_to) {
    const bool read = request.read_body_to(limit, [&](std::string_view piece) {
      parser.feed(piece);
      return true;
    });
    if (!read) throw ValidationError(std::string(kBadFormat));
  } else {
    if (!request.body_read && (!request.read_body || !request.read_body(limit))) {
      throw ValidationError(std::string(kBadFormat));
    }
    parser.feed(request.body);
    std::string().swap(request.body);
  }
  return parser.finish();
}

nlohmann::json streamed_value(StreamedDataUrl url) {
  const std::uint64_t flags =
      (url.has_comma ? kHasComma : 0) | (url.valid ? kValid : 0) | (url.kept ? kKept : 0) | (url.prefix_cut ? kPrefixCut : 0);
  nlohmann::json value = nlohmann::json::array();
  value.push_back(nlohmann::json::binary({}, flags));
  value.push_back(url.decoded_size);
  value.push_back(std::move(url.bytes));
  value.push_back(std::move(url.prefix));
  return value;
}

bool is_streamed(const nlohmann::json& value) {
  return value.is_array() && value.size() == 4 && value[0].is_binary() && value[1].is_number_unsigned() &&
         value[2].is_string() && value[3].is_string();
}

namespace {

StreamedDataUrl streamed_facts(const nlohmann::json& value) {
  const std::uint64_t flags = value[0].get_binary().subtype();
  StreamedDataUrl url;
  url.has_comma = (flags & kHasComma) != 0;
  url.valid = (flags & kValid) != 0;
  url.kept = (flags & kKept) != 0;
  url.prefix_cut = (flags & kPrefixCut) != 0;
  url.decoded_size = value[1].get<std::size_t>();
  url.prefix = value[3].get<std::string>();
  return url;
}

}  // namespace

std::optional<StreamedDataUrl> take_streamed(nlohmann::json& value) {
  if (!is_streamed(value)) return std::nullopt;
  StreamedDataUrl url = streamed_facts(value);
  url.bytes = std::move(value[2].get_ref<std::string&>());
  value[2] = std::string();
  // Taken once: the value no longer holds the bytes.
  value[0] = nlohmann::json::binary({}, value[0].get_binary().subtype() & ~kKept);
  return url;
}

std::optional<StreamedDataUrl> peek_streamed(const nlohmann::json& value) {
  if (!is_streamed(value)) return std::nullopt;
  return streamed_facts(value);
}

std::optional<StreamedDataUrl> copy_streamed(const nlohmann::json& value) {
  if (!is_streamed(value)) return std::nullopt;
  StreamedDataUrl url = streamed_facts(value);
  url.bytes = value[2].get<std::string>();
  return url;
}

}  // namespace quorvel::backend
