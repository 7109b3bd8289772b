#include "backend/engine/member_picker.h"

#include <utility>

namespace quorvel::backend::engine {
namespace {

bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The characters of a number or of true, false and null.
bool scalar_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
         c == '.';
}

// One character inside a string: its escapes and its end followed; false for a raw control
// character, which JSON does not allow there.
bool string_char(char c, bool& in_string, bool& escape) {
  if (escape) {
    escape = false;
  } else if (c == '\\') {
    escape = true;
  } else if (c == '"') {
    in_string = false;
  } else if (static_cast<unsigned char>(c) < 0x20) {
    return false;
  }
  return true;
}

}  // namespace

MemberPicker::MemberPicker(std::string name, std::size_t value_limit, int depth_limit)
    : name_(std::move(name)), value_limit_(value_limit), depth_limit_(depth_limit) {}

bool MemberPicker::feed(std::string_view piece) {
  std::size_t i = 0;
  while (i < piece.size() && state_ == State::Scanning) {
    if (in_string_ && !escape_ && !keeping_) {
      // The bulk of a passed-over value is strings: jump to the next character that matters.
      const std::size_t next = piece.find_first_of("\"\\", i);
      if (next == std::string_view::npos) return true;
      i = next;
    }
    if (!step(piece[i++])) state_ = State::Failed;
  }
  return state_ != State::Failed;
}

bool MemberPicker::keep(char c) {
  if (!keeping_) return true;
  if (value_.size() >= value_limit_) return false;
  value_.push_back(c);
  return true;
}

// Whether the value goes on after `c`: the outcome is in the members below.
bool MemberPicker::value_char(char c) {
  const int base = top_ == Top::Other ? 0 : 1;  // levels above the value
  if (!value_started_) {
    if (space(c)) return true;
    value_started_ = true;
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      depth_ = 1;
      if (base + depth_ > depth_limit_) return false;
    } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
      in_scalar_ = true;
    } else {
      return false;
    }
    return keep(c);
  }
  if (in_string_) return string_char(c, in_string_, escape_) && keep(c);
  if (in_scalar_) {
    if (scalar_char(c)) return keep(c);
    in_scalar_ = false;  // the value ended just before `c`
    return true;
  }
  if (c == '"') {
    in_string_ = true;
  } else if (c == '{' || c == '[') {
    if (base + ++depth_ > depth_limit_) return false;
  } else if (c == '}' || c == ']') {
    --depth_;
  }
  return keep(c);
}

void MemberPicker::begin_key() {
  key_.clear();
  key_too_long_ = key_escaped_ = escape_ = false;
  top_ = Top::Key;
}

bool MemberPicker::value_ended() const { return value_started_ && !in_string_ && !in_scalar_ && depth_ == 0; }

bool MemberPicker::step(char c) {
  switch (top_) {
    case Top::Start:
      if (space(c)) return true;
      if (c == '{') {
        if (depth_limit_ < 1) return false;
        top_ = Top::KeyOrEnd;
        return true;
      }
      // Not an object: no member, but the text must still hold together.
      top_ = Top::Other;
      return step(c);
    case Top::Other:
      if (!value_char(c)) return false;
      if (value_ended()) state_ = State::Done;
      return true;
    case Top::KeyOrEnd:
      if (c == '}') {
        state_ = State::Done;
        return true;
      }
      [[fallthrough]];
    case Top::KeyStart:
      // After a comma a member must follow: a closing brace there is not JSON.
      if (space(c)) return true;
      if (c != '"') return false;
      begin_key();
      return true;
    case Top::CommaOrEnd:
      if (space(c)) return true;
      if (c == '}') {
        state_ = State::Done;
        return true;
      }
      if (c != ',') return false;
      top_ = Top::KeyStart;
      return true;
    case Top::Key:
      if (escape_) {
        escape_ = false;
        return true;
      }
      if (c == '\\') {
        // Our names are written plainly; an escaped one is not the one asked for.
        escape_ = key_escaped_ = true;
        return true;
      }
      if (c == '"') {
        top_ = Top::Colon;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (key_.size() > name_.size()) {
        key_too_long_ = true;
      } else {
        key_.push_back(c);
      }
      return true;
    case Top::Colon:
      if (space(c)) return true;
      if (c != ':') return false;
      keeping_ = !key_escaped_ && !key_too_long_ && key_ == name_;
      value_started_ = in_string_ = escape_ = in_scalar_ = false;
      depth_ = 0;
      top_ = Top::Value;
      return true;
    case Top::Value: {
      const bool scalar = in_scalar_;
      if (!value_char(c)) return false;
      if (!value_ended()) return true;
      if (keeping_) {
        state_ = State::Found;
        return true;
      }
      top_ = Top::CommaOrEnd;
      // A number or literal ends at the character after it, which belongs to the object.
      return scalar ? step(c) : true;
    }
  }
  return false;
}

bool MemberPicker::finish() {
  // A number or literal alone ends with the text.
  if (state_ == State::Scanning && top_ == Top::Other && in_scalar_) state_ = State::Done;
  if (state_ == State::Scanning) state_ = State::Failed;
  return state_ != State::Failed;
}

}  // namespace quorvel::backend::engine

namespace quorvel::backend::engine {

QueuePicker::QueuePicker(std::string whole_job, std::size_t whole_limit, int depth_limit)
    : whole_job_(std::move(whole_job)), whole_limit_(whole_limit), depth_limit_(depth_limit) {}

bool QueuePicker::feed(std::string_view piece) {
  for (std::size_t i = 0; i < piece.size() && !failed_;) {
    if (in_string_ && !escape_ && !reading_key_ && !(item_open_ && !item_cut_)) {
      // Passed-over strings (the graphs' texts) are the bulk: jump to what matters.
      const std::size_t next = piece.find_first_of("\"\\", i);
      if (next == std::string_view::npos) return true;
      i = next;
    }
    if (!step(piece[i++])) failed_ = true;
  }
  return !failed_;
}

bool QueuePicker::keep_item_char(char c) {
  if (!item_open_ || item_cut_) return true;
  if (item_.size() >= whole_limit_) return false;
  item_.push_back(c);
  return true;
}

bool QueuePicker::open(char c) {
  if (static_cast<int>(levels_.size()) + 1 > depth_limit_ || name_expected()) return false;
  if (levels_.empty()) {
    if (ended_ || scalar_) return false;
    object_ = c == '{';
  } else if (levels_.size() == 1 && object_ && c == '[' && (key_ == "queue_running" || key_ == "queue_pending")) {
    list_ = key_ == "queue_running" ? "queue_running" : "queue_pending";
    if (!lists_.empty()) lists_ += ',';
    lists_ += "\"" + std::string(list_) + "\":[";
    items_ = 0;
  } else if (levels_.size() == 2 && list_) {
    item_open_ = c == '[';  // anything else is no item of the queue
    item_.clear();
    item_whole_ = item_cut_ = false;
    second_at_ = 0;
  } else if (!keep_item_char(c)) {
    return false;
  }
  if (levels_.size() == 2 && list_ && item_open_) item_.push_back(c);
  levels_.push_back(Level{c == '['});
  return true;
}

bool QueuePicker::close(char c) {
  if (levels_.empty() || levels_.back().array != (c == ']')) return false;
  levels_.pop_back();
  const std::size_t depth = levels_.size();
  if (depth >= 3) return keep_item_char(c);  // a value inside an item ended
  if (depth == 2 && list_) {                 // an entry of a kept list ended
    if (item_open_) {
      item_.push_back(']');
      lists_ += (items_++ ? "," : "") + item_;
      item_open_ = false;
      std::string().swap(item_);
    }
  } else if (depth == 1 && list_) {
    lists_ += ']';
    list_ = nullptr;
  } else if (depth == 0) {
    ended_ = true;
  }
  return true;
}

bool QueuePicker::step(char c) {
  if (in_string_) {
    if (!string_char(c, in_string_, escape_)) return false;
    if (reading_key_) {
      if (!in_string_) {
        reading_key_ = false;
      } else if (key_.size() < 32) {
        key_.push_back(c);  // a longer one is none of the names looked for
      }
      return true;
    }
    return in_item() ? keep_item_char(c) : true;
  }
  if (space(c)) return true;
  if (ended_ && levels_.empty()) return false;  // something after the whole value
  switch (c) {
    case '{':
    case '[':
      return open(c);
    case '}':
    case ']':
      return close(c);
    case '"':
      in_string_ = true;
      if (levels_.empty()) scalar_ = true;
      if (levels_.size() == 1 && object_ && levels_.back().key) {
        reading_key_ = true;
        key_.clear();
        return true;
      }
      return in_item() ? keep_item_char(c) : true;
    case ':':
      if (levels_.empty() || levels_.back().array || !levels_.back().key) return false;
      levels_.back().key = false;
      return in_item() ? keep_item_char(c) : true;
    case ',': {
      if (levels_.empty()) return false;
      Level& level = levels_.back();
      ++level.index;
      if (!level.array) level.key = true;
      const bool item_level = levels_.size() == 3 && list_ && item_open_;
      if (item_level && level.index == 2 && !item_whole_) {
        // After the item's prompt id: the rest is kept only for `whole_job`.
        const std::string_view id = std::string_view(item_).substr(second_at_);
        item_whole_ = !whole_job_.empty() && id == "\"" + whole_job_ + "\"";
        if (!item_whole_) {
          item_cut_ = true;
          return true;
        }
      }
      if (!in_item()) return true;
      if (!keep_item_char(c)) return false;
      if (item_level && level.index == 1) second_at_ = item_.size();
      return true;
    }
    default:
      if (name_expected()) return false;
      if (levels_.empty()) {
        scalar_ = true;  // a number or literal alone
        return true;
      }
      return in_item() ? keep_item_char(c) : true;
  }
}

bool QueuePicker::finish() {
  if (levels_.empty() && !in_string_ && !failed_ && (ended_ || scalar_)) return true;
  failed_ = true;
  return false;
}

std::string QueuePicker::kept() const { return object_ ? "{" + lists_ + "}" : "null"; }

}  // namespace quorvel::backend::engine
